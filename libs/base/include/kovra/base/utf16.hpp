#pragma once
// UTF-16 forms of UTF-8 texts, for the rules that count, compare and split text the way the
// platforms' text interfaces do (in UTF-16 code units), and extended grapheme clusters.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::unicode {

// Ill-formed UTF-8 bytes become U+FFFD each.
std::u16string to_utf16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string from_utf16(std::u16string_view units);
// The text cut into extended grapheme clusters (Unicode Standard Annex #29), in order. Fails
// when ICU's break rules cannot be loaded.
Result<std::vector<std::u16string>> grapheme_clusters(std::u16string_view units);

}  // namespace kovra::unicode
