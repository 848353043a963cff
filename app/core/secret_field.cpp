/*
 * Fills and clears the fixed buffers that hold secrets. Clearing goes through sodium_memzero,
 * which the compiler may not drop as a dead store, and then through one process-wide callback for
 * the copies outside the buffer. Until that callback is installed, a wipe reaches the buffer
 * alone.
 */
#include "app/core/secret_field.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

namespace vorlen::app {
namespace {

std::atomic<SecretCopiesWiper>& wiper_slot() {
    static std::atomic<SecretCopiesWiper> wiper{nullptr};
    return wiper;
}

}  // namespace

void set_secret_copies_wiper(SecretCopiesWiper wiper) { wiper_slot().store(wiper); }

std::size_t write_words_grid_cell(std::span<char> cell, std::size_t number,
                                  std::string_view word) {
    const auto written = fmt::format_to_n(cell.data(), cell.size(), "{:>2}. {}", number, word);
    // `written.size` is the length before cutting: "12. abandon" counts 11 even in a cell of 8,
    // where 8 is returned. No terminating zero is added.
    return std::min(written.size, cell.size());
}

void wipe_words_grid_cell(std::span<char> cell) { sodium_memzero(cell.data(), cell.size()); }

std::string_view SecretField::view() const {
    if (buffer_.size() == 0) return {};
    return {buffer_.data(), ::strnlen(buffer_.data(), buffer_.size())};
}

void SecretField::assign(std::string_view text) {
    if (buffer_.size() == 0) return;
    std::size_t length = text.size() < buffer_.size() ? text.size() : buffer_.size() - 1;
    // Never leave half a UTF-8 character at the end.
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    // Zeroing everything first removes the tail of a longer old text and supplies the terminating
    // zero, which the copy does not write.
    sodium_memzero(buffer_.data(), buffer_.size());
    std::memcpy(buffer_.data(), text.data(), length);
}

void SecretField::wipe() {
    if (buffer_.size() != 0) sodium_memzero(buffer_.data(), buffer_.size());
    if (widget_id_ == 0) return;
    if (SecretCopiesWiper wiper = wiper_slot().load()) wiper(widget_id_);
}

}  // namespace vorlen::app
