// Version 4 UUIDs from the process's cryptographic generator, seeded from the operating system's
// entropy source, so that making an id costs no system call.

#include "kovra/base/uuid.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "kovra/base/crypto.hpp"

namespace kovra::uuid {

Result<void> write_v4(std::span<char, kTextSize> out) {
  boost::uuids::uuid id;
  KOVRA_TRY_VOID(crypto::random_bytes(std::span<unsigned char>(id.data, sizeof(id.data))));
  id.data[6] = static_cast<unsigned char>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<unsigned char>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  boost::uuids::to_chars(id, out.data(), out.data() + out.size());
  return ok();
}

Result<std::string> try_v4() {
  std::string text(kTextSize, '\0');
  KOVRA_TRY_VOID(write_v4(std::span<char, kTextSize>(text.data(), kTextSize)));
  return text;
}

std::string v4() {
  auto text = try_v4();
  if (!text) {
    std::fprintf(stderr, "no entropy for an identifier: %s\n", text.error().message.c_str());
    std::abort();
  }
  return std::move(*text);
}

bool is_uuid(std::string_view text) {
  if (text.size() != kTextSize) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace kovra::uuid
