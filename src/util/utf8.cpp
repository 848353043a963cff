#include "util/utf8.hpp"

#include <cstdint>

namespace vorlen {

namespace {

// The length of the well-formed sequence at `p`, or 0 with `consumed` set to the bytes that begin
// a sequence but cannot end one (at least 1): the maximal subpart that one U+FFFD replaces.
std::size_t sequence_at(const std::uint8_t* p, const std::uint8_t* end, std::size_t& consumed) {
    const std::uint8_t lead = *p;
    consumed = 1;
    if (lead < 0x80) return 1;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4; that is what keeps
    // out overlong forms, surrogates and values above U+10FFFF (RFC 3629, section 4).
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (p + i >= end) return 0;
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi) return 0;
        consumed = i + 1;
    }
    return length;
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
    if (byte < 0x80) return true;
    // The same narrowed ranges of the second byte as sequence_at.
    if (byte >= 0xC2 && byte <= 0xDF) {
        needed_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        needed_ = 2;
        if (byte == 0xE0) low_ = 0xA0;
        if (byte == 0xED) high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        needed_ = 3;
        if (byte == 0xF0) low_ = 0x90;
        if (byte == 0xF4) high_ = 0x8F;
    } else {
        bad_ = true;
        return false;
    }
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
