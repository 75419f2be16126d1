#pragma once
// Unicode helpers (ICU underneath).

#include <string_view>

namespace kovra::unicode {

// Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+2000..U+200A, ...).
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Invalid UTF-8 is never trimmed.
std::string_view trim(std::string_view text);

// True when the text holds nothing but White_Space characters.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace kovra::unicode
