#pragma once
// Character arithmetic and compact sizes for what the model is shown of stored outputs.
//
// A character is one Unicode scalar value of UTF-8 text; every byte that is not a continuation
// byte starts one, so counting and cutting never look past the byte class and never cut inside a
// character. Text that reaches the model is always well-formed UTF-8: a character whose bytes do
// not form a scalar value is shown as U+FFFD (one character for one, so offsets stay the same).
//
// Sizes are bytes of the compact JSON writer's text. A value holding text that is not UTF-8
// cannot be written as JSON text and never fits a budget.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::agent_core::output_text {

std::size_t char_count(std::string_view text);

// Byte offset at which character `n` starts; the text's size when it has `n` characters or fewer.
std::size_t char_offset(std::string_view text, std::size_t n);

bool is_well_formed(std::string_view text);

// The text with every ill-formed character replaced by U+FFFD; continuation bytes before the
// first character belong to none and are dropped.
std::string well_formed(std::string_view text);

// The first `n` characters, well-formed.
std::string prefix(std::string_view text, std::size_t n);

// Byte length of the compact JSON of `value` when it is at most `limit` and the value can be
// written; nothing otherwise. Stops measuring as soon as the limit is passed.
std::optional<std::size_t> compact_size(const json::Value& value, std::size_t limit);
std::optional<std::size_t> compact_size(const json::Object& value, std::size_t limit);

// Byte offsets of every 1024th character of a text, so that a character offset is found without
// walking the text from its start.
class CharIndex {
 public:
  CharIndex() = default;
  explicit CharIndex(std::string_view text);

  std::size_t chars() const noexcept { return chars_; }
  // Byte offset at which character `n` starts (the text's size for n >= chars()).
  std::size_t offset(std::string_view text, std::size_t n) const;

 private:
  static constexpr std::size_t kStride = 1024;
  std::vector<std::size_t> marks_;
  std::size_t chars_ = 0;
};

// A sink that counts the characters written through it and keeps the bytes of the first `keep`
// characters, so a huge value's length and head are known without holding its whole text.
class HeadSink final : public json::Sink {
 public:
  explicit HeadSink(std::size_t keep) : keep_(keep) {}
  void write(std::string_view bytes) override;

  std::size_t chars() const noexcept { return chars_; }
  // The first `keep` characters, well-formed.
  std::string head() const { return well_formed(head_); }

 private:
  std::size_t keep_;
  std::size_t chars_ = 0;
  std::string head_;
};

}  // namespace kovra::agent_core::output_text
