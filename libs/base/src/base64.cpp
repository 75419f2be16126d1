#include "kovra/base/base64.hpp"

#include <array>

namespace kovra::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Error::coded(kErrorCode,
                      "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

template <class Out>
Result<void> decode_into(std::string_view text, Out&& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) return Error::coded(kErrorCode, "Invalid input length: " + std::to_string(n));
  for (std::size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    std::uint32_t acc = 0;
    int symbols = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      unsigned char c = p[i + j];
      if (c == '=' && last && j >= 2) {
        // Padding only at the very end, and nothing but padding after it.
        for (std::size_t k = j; k < 4; ++k) {
          if (p[i + k] != '=') return invalid_symbol(i + k, p[i + k]);
        }
        break;
      }
      std::int8_t v = kTable[c];
      if (v < 0) return invalid_symbol(i + j, c);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      ++symbols;
    }
    if (symbols == 4) {
      out(static_cast<char>(acc >> 16));
      out(static_cast<char>(acc >> 8));
      out(static_cast<char>(acc));
    } else if (symbols == 3) {
      if ((acc & 0x3) != 0)
        return Error::coded(kErrorCode, "Invalid last symbol " + std::to_string(p[i + 2]) + ", offset " +
                                        std::to_string(i + 2) + ".");
      out(static_cast<char>(acc >> 10));
      out(static_cast<char>(acc >> 2));
    } else {  // two symbols and "=="
      if ((acc & 0xf) != 0)
        return Error::coded(kErrorCode, "Invalid last symbol " + std::to_string(p[i + 1]) + ", offset " +
                                        std::to_string(i + 1) + ".");
      out(static_cast<char>(acc >> 4));
    }
  }
  return ok();
}

}  // namespace

void encode_to(std::string_view bytes, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out = '=';
}

std::string encode(std::string_view bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_to(bytes, out.data());
  return out;
}

Result<std::string> decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  KOVRA_TRY_VOID(decode_into(text, [&](char c) { out.push_back(c); }));
  return out;
}

Result<void> check_strict(std::string_view text) {
  return decode_into(text, [](char) {});
}

Result<void> decode_strict_pieces(std::string_view text, const std::function<void(std::string_view)>& take) {
  std::array<char, kDecodedPiece> piece;
  std::size_t used = 0;
  KOVRA_TRY_VOID(decode_into(text, [&](char c) {
    piece[used++] = c;
    if (used < piece.size()) return;
    take(std::string_view(piece.data(), used));
    used = 0;
  }));
  if (used > 0) take(std::string_view(piece.data(), used));
  return ok();
}

}  // namespace kovra::base64
