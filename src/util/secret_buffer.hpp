// A buffer for secret material (recovery words, mnemonic bits, entropy, derived key bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sodium.h>

namespace vorlen {

// One heap allocation of fixed capacity that is overwritten with zeros before it goes back, on
// every path. It never reallocates and moving it hands over the allocation, so no stray copy of the
// contents is left behind (unlike std::string, whose short-string storage is copied on a move).
template <class T>
    requires std::is_trivially_copyable_v<T>
class SecretBuffer {
  public:
    SecretBuffer() = default;
    // `size` zero-valued elements.
    explicit SecretBuffer(std::size_t size)
        : data_(size == 0 ? nullptr : new T[size]()), size_(size), capacity_(size) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept
        : data_(std::move(other.data_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    // Zeros the whole allocation and releases it; the buffer is then empty.
    void wipe() {
        if (data_) sodium_memzero(data_.get(), capacity_ * sizeof(T));
        data_.reset();
        size_ = 0;
        capacity_ = 0;
    }
    // Shortens the visible contents to `size` elements and zeros the rest; the allocation stays.
    void truncate(std::size_t size) {
        if (size >= size_) return;
        sodium_memzero(data_.get() + size, (size_ - size) * sizeof(T));
        size_ = size;
    }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::span<T> span() { return {data_.get(), size_}; }
    std::span<const T> span() const { return {data_.get(), size_}; }
    std::string_view view() const
        requires std::is_same_v<T, char>
    {
        return {data_.get(), size_};
    }

  private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using SecretText = SecretBuffer<char>;
using SecretBytes = SecretBuffer<std::uint8_t>;

}  // namespace vorlen
