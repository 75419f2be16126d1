#pragma once
// Standard base64 ("A-Z a-z 0-9 + /", "=" padding).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::base64 {

inline constexpr std::string_view kErrorCode = "base64";

std::string encode(std::string_view bytes);

// The length of the encoding of `n` bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out`, which has room for encoded_size(bytes.size())
// characters: a large text can be encoded straight into the storage that keeps it.
void encode_to(std::string_view bytes, char* out);

// Strict decoding: the text's length is a multiple of four, the padding is present and of the right
// length, the unused low bits of the last symbol are zero, and nothing else (no white space, no
// URL-safe "-" or "_") is accepted. Failures carry the code "base64" and the decoder's message.
Result<std::string> decode_strict(std::string_view text);

// The same checks without keeping the bytes.
Result<void> check_strict(std::string_view text);

// Strict decoding that hands the bytes to `take` a piece at a time (at most kDecodedPiece each), so
// a large text is checked or hashed without a decoded copy of it. On a failure `take` may already
// have seen the bytes before the bad symbol.
inline constexpr std::size_t kDecodedPiece = 49152;
Result<void> decode_strict_pieces(std::string_view text, const std::function<void(std::string_view)>& take);

}  // namespace kovra::base64
