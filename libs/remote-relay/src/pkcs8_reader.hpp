#pragma once
// The DER walker for Ed25519 private keys in PKCS#8 form (RFC 5208 version 1, RFC 5958 version 2).
// OpenSSL 3.0 refuses version 2 Ed25519 documents, so we read both ourselves and hand OpenSSL only
// the 32-byte seed.

#include <optional>
#include <span>

namespace kovra::remote_relay::detail {

inline constexpr std::size_t kSeedSize = 32;

// The seed inside `der`, a view into it; nothing for anything but exactly:
// SEQUENCE { INTEGER 0|1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32 bytes) },
// [0] attributes (optional, skipped), [1] public key (optional, version 2 only, not compared) }
// with definite, minimal lengths and nothing after the outer SEQUENCE.
std::optional<std::span<const unsigned char>> ed25519_seed(std::span<const unsigned char> der);

}  // namespace kovra::remote_relay::detail
