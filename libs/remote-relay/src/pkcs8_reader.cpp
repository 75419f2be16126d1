// A strict reader of the one DER shape an Ed25519 PKCS#8 key has.

#include "pkcs8_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kovra::remote_relay::detail {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kAttributes = 0xA0;  // [0] IMPLICIT SET OF, constructed
constexpr unsigned char kPublicKey = 0x81;   // [1] IMPLICIT BIT STRING, primitive
constexpr std::array<unsigned char, 3> kEd25519Oid = {0x2B, 0x65, 0x70};

using Bytes = std::span<const unsigned char>;

// Walks TLV elements front to back; any malformed element stops the walk for good.
class DerCursor {
 public:
  explicit DerCursor(Bytes bytes) : rest_(bytes) {}

  bool at_end() const { return rest_.empty(); }
  std::optional<unsigned char> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_.front();
  }

  // The contents of the next element when its tag is `tag`.
  std::optional<Bytes> take(unsigned char tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    const auto length = read_length();
    if (!length || *length > rest_.size()) return std::nullopt;
    const auto contents = rest_.first(*length);
    rest_ = rest_.subspan(*length);
    return contents;
  }

 private:
  // Definite lengths in their shortest form only; keys are far below 64 KiB.
  std::optional<std::size_t> read_length() {
    const unsigned char first = rest_[1];
    if (first < 0x80) {
      rest_ = rest_.subspan(2);
      return first;
    }
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 2 || rest_.size() < 2 + count) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
    const std::size_t least = count == 1 ? 0x80 : 0x100;
    if (length < least) return std::nullopt;
    rest_ = rest_.subspan(2 + count);
    return length;
  }

  Bytes rest_;
};

// INTEGER 0 (version 1) or 1 (version 2), minimally encoded.
std::optional<int> read_version(DerCursor& cursor) {
  const auto version = cursor.take(kInteger);
  if (!version || version->size() != 1 || (*version)[0] > 1) return std::nullopt;
  return (*version)[0];
}

bool read_algorithm(DerCursor& cursor) {
  const auto algorithm = cursor.take(kSequence);
  if (!algorithm) return false;
  DerCursor inner(*algorithm);
  const auto oid = inner.take(kObjectId);
  return oid && std::equal(oid->begin(), oid->end(), kEd25519Oid.begin(), kEd25519Oid.end()) && inner.at_end();
}

std::optional<Bytes> read_private_key(DerCursor& cursor) {
  const auto wrapped = cursor.take(kOctetString);
  if (!wrapped) return std::nullopt;
  DerCursor inner(*wrapped);
  const auto seed = inner.take(kOctetString);
  if (!seed || seed->size() != kSeedSize || !inner.at_end()) return std::nullopt;
  return seed;
}

}  // namespace

std::optional<Bytes> ed25519_seed(Bytes der) {
  DerCursor outer(der);
  const auto body = outer.take(kSequence);
  if (!body || !outer.at_end()) return std::nullopt;
  DerCursor cursor(*body);
  const auto version = read_version(cursor);
  if (!version || !read_algorithm(cursor)) return std::nullopt;
  const auto seed = read_private_key(cursor);
  if (!seed) return std::nullopt;
  if (cursor.peek_tag() == kAttributes && !cursor.take(kAttributes)) return std::nullopt;
  if (cursor.peek_tag() == kPublicKey && (*version != 1 || !cursor.take(kPublicKey))) return std::nullopt;
  if (!cursor.at_end()) return std::nullopt;
  return seed;
}

}  // namespace kovra::remote_relay::detail
