#pragma once
// Unicode helpers (ICU underneath). Texts are UTF-8; invalid sequences are never trimmed or
// changed, and count as one character per byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::unicode {

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+2000..U+200A, ...).
bool is_white_space(char32_t c);
// The Uppercase and Lowercase properties.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Decodes the code point at byte `i` and moves `i` past it. Invalid bytes decode one at a time as
// U+FFFD.
char32_t next(std::string_view text, std::size_t& i);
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

// Byte length of the first `n` scalar values (the whole text when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n);

// Full lowercase mapping in the root locale.
std::string to_lower(std::string_view text);
// Full uppercase mapping in the root locale.
std::string to_upper(std::string_view text);

// Normalization Form C.
std::string nfc(std::string_view text);

}  // namespace kovra::unicode
