#pragma once
// Unicode helpers (ICU underneath). Texts are UTF-8; invalid sequences are never trimmed or
// changed, and count as one character per byte.

#include <cstddef>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::unicode {

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+2000..U+200A, ...).
bool is_white_space(char32_t c);
// The Uppercase and Lowercase properties.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Decodes the code point at byte `i` and moves `i` past it. Ill-formed bytes decode one at a time as
// U+FFFD, each moving `i` by one (ICU alone would swallow a truncated sequence whole).
char32_t next(std::string_view text, std::size_t& i);
// True when the text is well-formed UTF-8 (no overlong forms, surrogates or truncated sequences).
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t c);

// The text without White_Space characters at either end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text holds nothing but White_Space characters.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);

// The count of count_scalars over a text that arrives in pieces (a serialization that is never
// kept whole): a piece may end inside a sequence.
class ScalarCount {
 public:
  void feed(std::string_view piece);
  std::size_t finish() const;

 private:
  std::string rest_;  // the last bytes, too few to be sure where their scalar ends
  std::size_t count_ = 0;
};

// Byte length of the first `n` scalar values (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// Full lowercase mapping in the root locale; ill-formed bytes are kept as they are.
std::string to_lower(std::string_view text);
// Full uppercase mapping in the root locale; ill-formed bytes are kept as they are.
std::string to_upper(std::string_view text);

// Normalization Form C; ill-formed bytes are kept as they are. Fails when ICU's normalizer cannot
// be loaded or fails.
Result<std::string> nfc(std::string_view text);

namespace detail {

enum class Mapping { lower, upper, nfc };
// The mappings above, applied to pieces of at most `piece_bytes` (longer texts than ICU can hold at
// once are mapped this way); exposed so that the cuts between pieces can be tested on small texts.
Result<std::string> map_in_pieces(std::string_view text, Mapping mapping, std::size_t piece_bytes);

}  // namespace detail

}  // namespace kovra::unicode
