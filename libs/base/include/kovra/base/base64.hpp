#pragma once
// Standard base64 ("A-Z a-z 0-9 + /", "=" padding).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::base64 {

inline constexpr std::string_view kErrorCode = "base64";

std::string encode(std::string_view bytes);

// Strict decoding: the text's length is a multiple of four, the padding is present and of the right
// length, the unused low bits of the last symbol are zero, and nothing else (no white space, no
// URL-safe "-" or "_") is accepted. Failures carry the code "base64" and the decoder's message.
Result<std::string> decode_strict(std::string_view text);

// The same checks without keeping the bytes.
Result<void> check_strict(std::string_view text);

}  // namespace kovra::base64
