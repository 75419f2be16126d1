#pragma once
// Text helpers the OAuth files share.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::studio_oauth {

// Percent-decoding with "+" as a space; a "%" without two hex digits stays as it is. Decoded
// bytes that are not UTF-8 become U+FFFD, so the text is always UTF-8.
std::string form_decode(std::string_view text);
// Pairs split at "&" (empty pieces skipped) and at the first "=", both sides decoded, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);
// The first `n` characters.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kovra::studio_oauth
