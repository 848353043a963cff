// Byte buffers shared by every module, and buffers that wipe themselves for secret material.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace vorlen {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes8 = std::array<std::uint8_t, 8>;

inline ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_string(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A byte buffer whose contents are overwritten with zeros when it is destroyed or cleared.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(std::size_t size) : bytes_(size) {}
    explicit WipedBytes(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
    WipedBytes(const WipedBytes&) = default;
    WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    WipedBytes& operator=(const WipedBytes& other) {
        if (this != &other) {
            clear();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    WipedBytes& operator=(WipedBytes&& other) noexcept {
        if (this != &other) {
            clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~WipedBytes() { clear(); }

    void clear() {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    ByteSpan span() const { return bytes_; }
    std::span<std::uint8_t> span() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// A text (password, recovery words, secret hex) that is overwritten with zeros when destroyed.
class WipedString {
public:
    WipedString() = default;
    explicit WipedString(std::string_view text) : text_(text) {}
    WipedString(const WipedString&) = default;
    // Moves copy and wipe the source: a moved-from short string keeps its bytes otherwise.
    WipedString(WipedString&& other) : text_(other.text_) { other.clear(); }
    WipedString& operator=(const WipedString& other) {
        if (this != &other) {
            clear();
            text_ = other.text_;
        }
        return *this;
    }
    WipedString& operator=(WipedString&& other) {
        if (this != &other) {
            clear();
            text_ = other.text_;
            other.clear();
        }
        return *this;
    }
    ~WipedString() { clear(); }

    void clear() {
        if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
        text_.clear();
    }
    // For editing in place (a text field); wipe what you copy out of it.
    std::string& edit() { return text_; }
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace vorlen
