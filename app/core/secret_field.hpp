// Fields that hold secrets the user types (passwords, recovery words, a view key): a fixed buffer
// that the text field edits in place and that is overwritten with zeros when the text goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/secret_buffer.hpp"

namespace vorlen::app {

inline constexpr std::size_t kSecretFieldBytes = 1024;
inline constexpr std::size_t kWordsFieldBytes = 4096;

class SecretField {
  public:
    explicit SecretField(std::size_t capacity = kSecretFieldBytes) : buffer_(capacity) {}

    // The text up to its terminating zero; the last byte always stays zero.
    std::string_view view() const;
    bool empty() const { return buffer_.size() == 0 || buffer_[0] == '\0'; }
    char* data() { return buffer_.data(); }
    std::size_t capacity() const { return buffer_.size(); }
    // Replaces the text, cut at a character boundary to what fits.
    void assign(std::string_view text);

    // Zeros the buffer and the text field's own copies of it.
    void wipe();

    // The drawing side's id of the field that edits this buffer, so that a wipe finds its copies.
    void set_widget_id(std::uint32_t id) { widget_id_ = id; }
    std::uint32_t widget_id() const { return widget_id_; }

  private:
    SecretText buffer_;
    std::uint32_t widget_id_ = 0;
};

// One cell of the recovery words grid written into `cell`: "{:>2}. {}" of `number` and `word`,
// cut at the cell's size; gives the characters written. The drawer wipes the cell once drawn, as
// every copy of a word must go.
std::size_t write_words_grid_cell(std::span<char> cell, std::size_t number,
                                  std::string_view word);
void wipe_words_grid_cell(std::span<char> cell);

// The drawing side installs how the text field's copies of a widget's text are wiped.
using SecretCopiesWiper = void (*)(std::uint32_t widget_id);
void set_secret_copies_wiper(SecretCopiesWiper wiper);

}  // namespace vorlen::app
