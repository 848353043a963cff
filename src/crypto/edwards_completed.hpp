// The steps of the group law before their last multiplications, shared by the single additions
// and doublings and by the chains of the multiscalar products. Internal to src/crypto.
#pragma once

#include "crypto/edwards.hpp"
#include "crypto/edwards_field.hpp"

namespace vorlen::edwards {

// A sum or double before its last multiplications: x = e·f, y = g·h, z = f·g, t = e·h.
struct Completed {
    Fe e, f, g, h;
};

inline ExtPoint to_ext(const Completed& c) {
    return ExtPoint{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g), fe_mul(c.e, c.h)};
}

// Without t, for a point whose next use is a doubling.
inline void to_projective(const Completed& c, ExtPoint& out) {
    out.x = fe_mul(c.e, c.f);
    out.y = fe_mul(c.g, c.h);
    out.z = fe_mul(c.f, c.g);
}

inline Completed dbl_completed(const ExtPoint& p) {
    const Fe xx = fe_sqr(p.x);
    const Fe yy = fe_sqr(p.y);
    const Fe zz = fe_sqr(p.z);
    const Fe zz2 = fe_add(zz, zz);
    const Fe sum = fe_sqr(fe_add(p.x, p.y));
    const Fe xx_yy = fe_add(xx, yy);
    const Fe g = fe_sub(yy, xx);
    return Completed{fe_sub(sum, xx_yy), fe_sub(g, zz2), g, fe_neg(xx_yy)};
}

inline Completed add_completed(const ExtPoint& p, const CachedPoint& q, bool subtract) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe d = fe_mul(p.z, q.z2);
    return subtract ? Completed{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                    : Completed{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

inline Completed add_completed(const ExtPoint& p, const AffineCached& q, bool subtract) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe d = fe_add(p.z, p.z);
    return subtract ? Completed{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                    : Completed{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

}  // namespace vorlen::edwards
