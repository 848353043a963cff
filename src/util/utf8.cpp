#include "util/utf8.hpp"

#include <cstdint>

namespace vorlen {

namespace {

// The length of the well-formed sequence at `p`, or 0 with `consumed` set to the bytes that begin
// a sequence but cannot end one (at least 1): the maximal subpart that one U+FFFD replaces.
// The length of the sequence that `lead` begins, 0 when it begins none, and the range of its
// second byte: it narrows for E0, ED, F0 and F4, which keeps out overlong forms, surrogates and
// values above U+10FFFF (RFC 3629, section 4).
struct Lead {
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
};

Lead lead_of(std::uint8_t lead) {
    Lead of;
    if (lead < 0x80) {
        of.length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        of.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        of.length = 3;
        if (lead == 0xE0) of.low = 0xA0;
        if (lead == 0xED) of.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        of.length = 4;
        if (lead == 0xF0) of.low = 0x90;
        if (lead == 0xF4) of.high = 0x8F;
    }
    return of;
}

std::size_t sequence_at(const std::uint8_t* p, const std::uint8_t* end, std::size_t& consumed) {
    consumed = 1;
    const Lead lead = lead_of(*p);
    if (lead.length <= 1) return lead.length;
    for (std::size_t i = 1; i < lead.length; ++i) {
        if (p + i >= end) return 0;
        const std::uint8_t lo = i == 1 ? lead.low : 0x80;
        const std::uint8_t hi = i == 1 ? lead.high : 0xBF;
        if (p[i] < lo || p[i] > hi) return 0;
        consumed = i + 1;
    }
    return lead.length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(p, end, consumed);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            p += consumed;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    return out;
}

bool Utf8Checker::add(std::uint8_t byte) {
    if (bad_) return false;
    if (needed_ > 0) {
        if (byte < low_ || byte > high_) {
            bad_ = true;
            return false;
        }
        --needed_;
        low_ = 0x80;
        high_ = 0xBF;
        return true;
    }
    const Lead lead = lead_of(byte);
    if (lead.length == 0) {
        bad_ = true;
        return false;
    }
    needed_ = static_cast<std::uint8_t>(lead.length - 1);
    low_ = lead.low;
    high_ = lead.high;
    return true;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(p, end, consumed);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

}  // namespace vorlen
