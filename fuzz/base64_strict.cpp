// Any text either decodes strictly or gets the decoder's error; a text that decodes is the one
// encoding of its bytes, and the check without the bytes and the decoding in pieces agree with the
// decoder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovra/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = kovra::base64::decode_strict(text);
  if (static_cast<bool>(kovra::base64::check_strict(text)) != static_cast<bool>(decoded)) std::abort();
  std::string pieces;
  auto piecewise = kovra::base64::decode_strict_pieces(text, [&](std::string_view piece) { pieces += piece; });
  if (static_cast<bool>(piecewise) != static_cast<bool>(decoded)) std::abort();
  if (!decoded) return 0;
  if (pieces != *decoded) std::abort();
  if (kovra::base64::encode(*decoded) != text) std::abort();
  return 0;
}
