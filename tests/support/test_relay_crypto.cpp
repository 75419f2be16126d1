// The relay's own cryptography, on the OpenSSL library alone: Ed25519 verification of what a
// device signed, the device identities tests link with, and the throw-away CA and leaves of the
// wss listeners. Nothing here shares code with the product's signer.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "support/test_relay_state.hpp"

namespace kovra::testing {
namespace relay_detail {
namespace crypto_detail {

// These deleters let unique_ptr own the OpenSSL handles, so the early returns below release
// whatever was already made.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Used only to check characters before decoding. EVP_DecodeBlock by itself tolerates surrounding
// white space, which base64_decode has to refuse.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The BIO keeps ownership of its memory, so the bytes are copied out before the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// No cipher and no passphrase are given, so the key is written as unencrypted PEM.
std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// Builds the extension from OpenSSL's textual form and appends it. False means that the text did
// not parse or the certificate did not take it.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(extension);
  return added;
}

// The key stays beside the certificate because a CA needs it again to sign its leaves.
struct Made {
  Cert cert;
  Pkey key;
};

// A certificate for `common_name`, signed by `issuer` (self-signed when none), valid from
// `from_days` to `to_days` around now.
std::optional<Made> make_cert(const std::string& common_name, const Made* issuer, const char* alt_names,
                              long from_days, long to_days) {
  Made made{Cert(X509_new()), Pkey(EVP_EC_gen("P-256"))};
  if (!made.cert || !made.key) return std::nullopt;
  X509* cert = made.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
  X509_set_version(cert, 2);
  std::array<unsigned char, 8> serial{};
  RAND_bytes(serial.data(), static_cast<int>(serial.size()));
  // Clearing the top bit holds the serial below 2^63, so its DER form fits in eight bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  // Both limits are offsets in seconds from the current time. From -3 to -1 days gives a
  // certificate that ran out a day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate signs itself. Its subject must be filled in by now, because
  // the issuer name below is copied from it.
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  X509_set_issuer_name(cert, X509_get_subject_name(signer_cert));
  // Having no issuer is what makes a CA. alt_names is read only for a leaf, so a CA may pass null
  // there.
  const bool ca = issuer == nullptr;
  if (!add_extension(cert, signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"))
    return std::nullopt;
  if (ca && !add_extension(cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign")) return std::nullopt;
  if (!ca && !add_extension(cert, signer_cert, NID_subject_alt_name, alt_names)) return std::nullopt;
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, signer_key, EVP_sha256()) == 0) return std::nullopt;
  return made;
}

// `issuer` must be the pair that signed `made`, or the chain in the PEM would not link up.
Leaf leaf_of(const Made& made, const Made& issuer) {
  // The chain the listener presents: the leaf, then its CA.
  return Leaf{pem_of(made.cert.get()) + pem_of(issuer.cert.get()), pem_of(made.key.get())};
}

// Null for text that is not strict base64, for anything but 32 bytes, and for a key OpenSSL
// refuses; callers test the result before using it.
Pkey public_key_of(std::string_view text) {
  const auto raw = base64_decode(text);
  if (!raw || raw->size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
}

// PKCS#8 version 2 (RFC 5958) of an Ed25519 key with its public key, written by hand: OpenSSL
// itself writes version 1 only.
std::string pkcs8_v2(const std::string& seed, const std::string& public_key) {
  // The prefix is 16 bytes long, which puts the seed at offset 16, where RelayIdentity::sign reads
  // it. The whole comes to 16 + 32 + 3 + 32 = 83 bytes.
  std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
  der += seed;
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  der += std::string("\x81\x21\x00", 3);
  der += public_key;
  return der;
}

}  // namespace crypto_detail

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL. For
  // 64 bytes that is 88 + 1, and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict decoding: empty text, a length that is no multiple of four, characters outside the
// alphabet and misplaced padding are all refused.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places. The text has at least four characters here,
      // so the subtraction cannot wrap.
      if (i < text.size() - 2) return std::nullopt;
      ++padding;
      continue;
    }
    // Once padding has begun, nothing else may follow, so "ab=c" is refused.
    if (padding > 0 || crypto_detail::kBase64.find(c) == std::string_view::npos) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. A signature of 88 characters with two '=' comes
  // back as 66 bytes, and 66 - 2 leaves the real 64.
  out.resize(static_cast<std::size_t>(n) - padding);
  // Canonical only: the bits the padding leaves over must be zero.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

// Returns 64 lower-case digits. The case matters, since relay_signed_text puts this text into what
// gets signed.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The result is twice as long as the count asked for: 16 bytes give 32 digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    // Where char is signed, a byte above 127 would be negative and index outside the digit table.
    const auto byte = static_cast<unsigned char>(c);
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

std::string random_uuid() {
  std::string hex = random_hex(16);
  // Position 12 of the bare digits is the version, and it becomes position 14 once the dashes are
  // in.
  hex[12] = '4';
  // Keeps two random bits and forces the variant: a digit 'e' is 14, 14 & 3 is 2, and that picks
  // 'a'.
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Accepts the form random_uuid produces: dashes at four fixed places, lower-case hex elsewhere,
// version 4 and one of the four variant digits. Upper-case hex is refused.
bool is_lower_v4_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Makes one sound leaf and three that each differ from it in a single respect: the signing CA, the
// name or the dates. `out` is written only after all six certificates exist, so a false return
// leaves it as it was.
bool make_certificates(Certificates& out) {
  using crypto_detail::make_cert;
  const char* good_names = "DNS:localhost,IP:127.0.0.1";
  auto ca = make_cert("kovra-test-relay-ca", nullptr, nullptr, -1, 2);
  auto stranger = make_cert("kovra-test-relay-other-ca", nullptr, nullptr, -1, 2);
  if (!ca || !stranger) return false;
  auto good = make_cert("localhost", &*ca, good_names, -1, 2);
  auto foreign = make_cert("localhost", &*stranger, good_names, -1, 2);
  auto mismatch = make_cert("elsewhere.invalid", &*ca, "DNS:elsewhere.invalid", -1, 2);
  auto expired = make_cert("localhost", &*ca, good_names, -3, -1);
  if (!good || !foreign || !mismatch || !expired) return false;
  out.ca = crypto_detail::pem_of(ca->cert.get());
  out.leaves[RelayLeaf::good] = crypto_detail::leaf_of(*good, *ca);
  // This leaf carries its own CA in the chain, but out.ca holds only the first CA, so a client
  // that trusts out.ca alone has no path to it.
  out.leaves[RelayLeaf::other_ca] = crypto_detail::leaf_of(*foreign, *stranger);
  out.leaves[RelayLeaf::name_mismatch] = crypto_detail::leaf_of(*mismatch, *ca);
  out.leaves[RelayLeaf::expired] = crypto_detail::leaf_of(*expired, *ca);
  return true;
}

}  // namespace relay_detail

// Joins six fields with line feeds and puts none after the last. The body enters as its hash, also
// when it is empty. A GET reads: device, time, nonce, "GET", "/remote/devices", then the 64
// digits. Signer and verifier have to build this text byte for byte alike.
std::string relay_signed_text(std::string_view device, std::string_view time, std::string_view nonce,
                              std::string_view method, std::string_view path_and_query, std::string_view body) {
  std::string text;
  text.append(device).append("\n").append(time).append("\n").append(nonce).append("\n");
  text.append(method).append("\n").append(path_and_query).append("\n");
  text.append(relay_detail::sha256_hex(body));
  return text;
}

bool relay_verify(std::string_view public_key, std::string_view text, std::string_view signature) {
  using namespace relay_detail::crypto_detail;
  // 64 signature bytes encode to exactly 88 characters, so other lengths are turned away before
  // decoding.
  if (signature.size() != 88) return false;
  const auto raw = relay_detail::base64_decode(signature);
  if (!raw || raw->size() != 64) return false;
  Pkey key = public_key_of(public_key);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; it also needs the one-shot call below
  // instead of updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Makes a fresh key pair and stores the private key as base64 of a PKCS#8 structure, but the
// public key as base64 of the bare 32 bytes.
RelayIdentity RelayIdentity::generate(bool pkcs8_v2) {
  using namespace relay_detail::crypto_detail;
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::string seed(32, '\0');
  std::string pub(32, '\0');
  // The size is both input and output: it states the room in the buffer and is then overwritten,
  // so it is set again before the second call.
  std::size_t size = seed.size();
  EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &size);
  size = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &size);
  std::string der;
  if (pkcs8_v2) {
    // Qualified because the parameter of the same name hides the function.
    der = relay_detail::crypto_detail::pkcs8_v2(seed, pub);
  } else {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    unsigned char* bytes = nullptr;
    // With a null pointer passed in, OpenSSL allocates the output itself, which is why it is freed
    // by hand after the copy.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
    der.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  RelayIdentity identity;
  identity.id = relay_detail::random_uuid();
  identity.private_key = relay_detail::base64_encode(der);
  identity.public_key = relay_detail::base64_encode(pub);
  return identity;
}

// Rebuilds the key from the stored text on each call. Empty text is returned when the stored key
// or the signing fails.
std::string RelayIdentity::sign(std::string_view text) const {
  using namespace relay_detail::crypto_detail;
  const auto der = relay_detail::base64_decode(private_key);
  // 48 is the 16-byte prefix plus the 32-byte seed, the least the substr below needs to return a
  // full seed.
  if (!der || der->size() < 48) return {};
  // The seed is the last 32 bytes of the inner octet string in both versions this file writes.
  const std::string seed = der->substr(16, 32);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // The null key is tested first, so the OpenSSL calls after it are skipped when the key could not
  // be built.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return {};
  }
  return relay_detail::base64_encode(signature);
}

json::Object RelayIdentity::to_json() const {
  json::Object out;
  out["id"] = id;
  out["private_key"] = private_key;
  out["public_key"] = public_key;
  return out;
}

}  // namespace kovra::testing
