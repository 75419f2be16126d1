// The relay client below the runtime: the device key reader, request signing and the path check,
// the loopback exchange against a scripted raw HTTP peer, and the readers of relay replies.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/remote_relay/device_key.hpp"
#include "kovra/remote_relay/relay_http.hpp"
#include "kovra/remote_relay/relay_replies.hpp"
#include "kovra/remote_relay/signed_request.hpp"
#include "support/loopback_listener.hpp"
#include "support/parsed_json.hpp"
#include "support/test_relay.hpp"

namespace kovra::remote_relay {
namespace {

using testing::parsed;
using namespace std::chrono_literals;

// `openssl genpkey -algorithm ed25519 -outform DER`, and its public half.
constexpr std::string_view kPrivateV1 = "MC4CAQAwBQYDK2VwBCIEIIw5txsFrN2JP90cD2VmNMuNKdGXS9Wrpk1JwUoFVlq7";
// The 32 raw bytes encode to 44 base64 characters with one "=" of padding. The key-reading cases
// expect this exact text back, and the signature checks use it as the other half of kPrivateV1, so
// the two constants can only be replaced together.
constexpr std::string_view kPublic = "qTv7yuNeL3NjpLP0XxZ0cRdZwIokv2X2g9CQFQhQX+M=";
constexpr std::string_view kDeviceId = "3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f1a3b";

// Builds one DER element: tag, a single length byte, contents. That length byte is the short form
// only below 128. The longest body here, version 2 with attributes and public key, is 3 + 7 + 36 +
// 8 + 35 = 89 bytes, so it fits; longer contents would need a long-form length.
std::string tlv(unsigned char tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  out.push_back(static_cast<char>(contents.size()));
  return out.append(contents);
}

// The 64 base64 characters of kPrivateV1 decode to 48 bytes: 16 bytes of DER framing, then the
// 32-byte seed. The offset holds only for this version 1 layout without attributes.
std::string seed() { return base64::decode_strict(kPrivateV1)->substr(16, 32); }
std::string raw_public() { return *base64::decode_strict(kPublic); }
// A namespace-scope string that needs initializing at run time, so it has to stand above the
// globals built from it; pkcs8 takes it as its default algorithm.
const std::string kAlgorithm = tlv(0x30, tlv(0x06, "\x2b\x65\x70"));

// Assembles a PKCS#8 document from parts so that a case can spoil one of them. The version byte
// counts from zero: 0 is version 1 and 1 is version 2. The key is wrapped in two nested octet
// strings, as Ed25519 private keys are, and the tail goes after it unchecked, which lets a case
// put optional fields in the wrong order.
std::string pkcs8(char version, std::string_view key, std::string_view tail = "",
                  std::string_view algorithm = kAlgorithm) {
  std::string body = tlv(0x02, std::string(1, version));
  body.append(algorithm).append(tlv(0x04, tlv(0x04, key))).append(tail);
  return base64::encode(tlv(0x30, body));
}

// The optional attributes field, tagged [0], with just enough inside to be well-formed DER. It
// belongs before the public key field.
const std::string kAttributes = tlv(0xA0, tlv(0x30, tlv(0x06, "\x2a\x03")));
// The optional public key field, tagged [1]. It is a bit string, so a byte counting the unused
// bits, here zero, goes before the 32 key bytes.
std::string public_field() { return tlv(0x81, std::string(1, '\0') + raw_public()); }

// Checks a signature with OpenSSL directly and not through DeviceKey, so a mistake in the signing
// code cannot cancel itself out here. The key is always kPublic.
bool verifies(std::string_view text, std::string_view signature_base64) {
  const auto signature = base64::decode_strict(signature_base64);
  const auto key_bytes = raw_public();
  // Text that is not strict base64 counts as a failed verification, and the return keeps the
  // dereferences below off an empty result.
  if (!signature) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key_bytes.data()), key_bytes.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes such a key
  // only through the one-shot EVP_DigestVerify, not through update and final calls. Both calls
  // must return exactly 1, as errors may be reported as 0 or as a negative number.
  return key && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// Takes the value without a check, so it relies on the fixed pair being readable, which the first
// case of the next test covers.
DeviceKey test_key() { return std::move(DeviceKey::read(kDeviceId, kPrivateV1, kPublic)).value(); }

// Each case changes one property of a readable document, so a refusal points at that property.
// Documents that fail to decode or match are told apart by their error code.
TEST(RemoteDeviceKey, ReadsOnlyTheEd25519Pkcs8Shapes) {
  const auto key = seed();
  struct Case {
    const char* name;
    std::string private_key;
    std::string public_key;
    std::string code;  // "" when the key reads
  };
  std::string long_length = *base64::decode_strict(kPrivateV1);
  // The document is 48 bytes: a 2-byte header and 46 of contents. This writes the same length, 46
  // (0x2e), in the long form. DER demands the shortest form, so a reader that takes general BER
  // would wrongly let it pass.
  long_length.replace(0, 2, std::string("\x30\x81\x2e", 3));
  std::string indefinite = *base64::decode_strict(kPrivateV1);
  indefinite.replace(0, 2, std::string("\x30\x80", 2));
  // An indefinite length is closed by two zero bytes. The explicit count is needed because a
  // string built from the bare literal would stop at the first zero and add nothing.
  indefinite.append(std::string("\0\0", 2));
  // Version 2 reads with or without its public key, while version 1 must not carry one. Optional
  // fields have a fixed order, and nothing may follow the document. The last case expects "base64"
  // and not "remote_identity_invalid": text that cannot be decoded as the private key keeps the
  // decoder's own code, whereas a public key missing its padding is reported as an invalid
  // identity.
  const std::vector<Case> cases = {
      {"version 1 from openssl", std::string(kPrivateV1), std::string(kPublic), ""},
      {"version 2 with its public key", pkcs8(1, key, public_field()), std::string(kPublic), ""},
      {"version 2 with attributes and public key", pkcs8(1, key, kAttributes + public_field()),
       std::string(kPublic), ""},
      {"version 1 with attributes", pkcs8(0, key, kAttributes), std::string(kPublic), ""},
      {"version 2 without public key", pkcs8(1, key), std::string(kPublic), ""},
      {"public key in version 1", pkcs8(0, key, public_field()), std::string(kPublic), "remote_identity_invalid"},
      {"attributes after the public key", pkcs8(1, key, public_field() + kAttributes), std::string(kPublic),
       "remote_identity_invalid"},
      {"version 3", pkcs8(2, key), std::string(kPublic), "remote_identity_invalid"},
      {"a long form for a short length", base64::encode(long_length), std::string(kPublic),
       "remote_identity_invalid"},
      {"an indefinite length", base64::encode(indefinite), std::string(kPublic), "remote_identity_invalid"},
      {"a byte after the document", base64::encode(*base64::decode_strict(kPrivateV1) + std::string(1, '\0')),
       std::string(kPublic), "remote_identity_invalid"},
      {"a seed of 31 bytes", pkcs8(0, key.substr(1)), std::string(kPublic), "remote_identity_invalid"},
      {"parameters after the algorithm", pkcs8(0, key, "", tlv(0x30, tlv(0x06, "\x2b\x65\x70") + tlv(0x05, ""))),
       std::string(kPublic), "remote_identity_invalid"},
      {"an X25519 key", pkcs8(0, key, "", tlv(0x30, tlv(0x06, "\x2b\x65\x6e"))), std::string(kPublic),
       "remote_identity_invalid"},
      {"the public key without its padding", std::string(kPrivateV1), std::string(kPublic.substr(0, 43)),
       "remote_identity_invalid"},
      {"another key's public half", std::string(kPrivateV1), base64::encode(std::string(32, 'k')),
       "remote_identity_invalid"},
      {"private key without its padding", "MC4CAQAwBQYDK2VwBCIEIIw5txsFrN2JP90cD2VmNMuNKdGXS9Wrpk1JwUoFVlq",
       std::string(kPublic), "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DeviceKey::read(kDeviceId, c.private_key, c.public_key);
    if (c.code.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      // The key gives back the same text it was read from, which matters because the registration
      // text and the posted registration both contain it.
      EXPECT_EQ(read->public_key(), kPublic);
      EXPECT_EQ(read->device_id(), kDeviceId);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, c.code);
    }
  }
}

TEST(RemoteDeviceKey, SignaturesAreEd25519OverTheGivenBytes) {
  const auto key = test_key();
  const auto signature = key.sign("some bytes");
  ASSERT_TRUE(signature);
  // An Ed25519 signature is 64 bytes, and padded base64 turns that into 22 groups of 4 characters,
  // 88 in all.
  EXPECT_EQ(signature->size(), 88u);
  EXPECT_TRUE(verifies("some bytes", *signature));
  EXPECT_FALSE(verifies("some bytez", *signature));
  // The order of the fields and the colons are part of what gets signed, so a change in either
  // makes the relay compute a different text and refuse the registration.
  EXPECT_EQ(registration_text("c1", "n1", kDeviceId, kPublic),
            "register:c1:n1:" + std::string(kDeviceId) + ":" + std::string(kPublic));
}

TEST(RemoteSignedRequest, PathCheckKeepsRequestsUnderTheRemotePrefix) {
  // Dot segments are refused plain, percent-encoded or half encoded ("/%2E./x"), since a later
  // decoding step could otherwise climb out of the prefix. An encoded slash, a backslash in the
  // path and a fragment are refused too, the fragment even after a query.
  const std::vector<std::string_view> refused = {
      "", "devices", "?x=1", "//devices", "/.", "/a/./b", "/a/../b", "/a/..", "/%2e%2e/x", "/%2E./x",
      "/a%2fb", "/a\\..\\b", "/a#b", "/a?x=1#frag", "/devices/./x?y",
  };
  // Only segments of exactly one or two dots count, so "/..." and "/a.b" pass. What follows the
  // "?" is not held to the path rules: dots, encoded dots and a backslash are all accepted there.
  // An empty segment is accepted inside a path but not at its start.
  const std::vector<std::string_view> accepted = {
      "/a//b", "/...", "/a/b?next=../c", "/a.b", "/devices?cursor=%2e%2e", "/devices?x=\\", "/",
  };
  for (const auto path : refused) {
    const auto checked = check_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error().code, "remote_path_invalid") << path;
  }
  for (const auto path : accepted) EXPECT_TRUE(check_path(path)) << path;
  for (const auto method : {"GET", "PUT", "POST", "PATCH", "DELETE"}) EXPECT_TRUE(check_method(method));
  // Methods are compared exactly, so lower-case "get" is refused along with the empty string and
  // the methods outside the list.
  for (const auto method : {"get", "HEAD", "OPTIONS", ""}) {
    const auto checked = check_method(method);
    ASSERT_FALSE(checked) << method;
    EXPECT_EQ(checked.error().code, "remote_method_invalid");
  }
}

std::vector<std::string> header_names(const HttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.name);
  return names;
}

// Returns the first header with exactly this spelling, or an empty string when there is none, so a
// missing header shows up as a failed comparison.
std::string header(const HttpRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

TEST(RemoteSignedRequest, TheSignatureCoversTheBytesSentAndTheUnencodedPath) {
  const auto key = test_key();
  // The 999 ms are there to show that the time header is cut down to whole seconds: 1767225600999
  // ms gives 1767225600, where rounding would give 1767225601.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600999));
  SignedRequest post{"POST", "/session?note=a b", parsed(R"({"role":"executor","n":1.5,"host_id":"h"})"), true};
  auto prepared = prepare_request(post, "tok", &key, now);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(header_names(*prepared),
            (std::vector<std::string>{"Authorization", "Content-Type", "X-Remote-Device", "X-Remote-Time",
                                      "X-Remote-Nonce", "X-Remote-Signature"}));
  EXPECT_EQ(header(*prepared, "Authorization"), "Bearer tok");
  EXPECT_EQ(header(*prepared, "Content-Type"), "application/json");
  EXPECT_EQ(header(*prepared, "X-Remote-Time"), "1767225600");
  // The target on the wire has the prefix added and the space encoded as %20, while the signed
  // text below keeps the plain space. Signing the encoded form would produce a signature for
  // another text.
  EXPECT_EQ(prepared->target, "/remote/session?note=a%20b");
  EXPECT_EQ(prepared->body, R"({"role":"executor","n":1.5,"host_id":"h"})");
  EXPECT_EQ(prepared->deadline, 30s);
  const auto nonce = header(*prepared, "X-Remote-Nonce");
  // Index 14 is the first digit of a UUID's third group (8 digits, a hyphen, 4 digits, a hyphen),
  // which holds the version; 4 means a random one. The UUID check comes first and guards the
  // index.
  EXPECT_TRUE(uuid::is_uuid(nonce) && nonce[14] == '4') << nonce;
  EXPECT_EQ(nonce.find_first_of("ABCDEF"), std::string::npos);
  // Written out by hand as six lines: device id, time, nonce, method, prefixed path, and the hex
  // SHA-256 of the body. Comparing it with signed_text pins the format, and verifying the header
  // against it shows that the request was signed over the same text.
  const auto text = std::string(kDeviceId) + "\n1767225600\n" + nonce + "\nPOST\n/remote/session?note=a b\n" +
                    sha256_hex(*prepared->body);
  EXPECT_EQ(signed_text(kDeviceId, "1767225600", nonce, "POST", "/session?note=a b", *prepared->body), text);
  EXPECT_TRUE(verifies(text, header(*prepared, "X-Remote-Signature")));

  // A request without a body still signs a digest line and still sends the JSON content type. The
  // same key and time are used again, so the different nonce at the end cannot come from the
  // clock.
  SignedRequest get{"GET", "/devices", {}, true};
  auto got = prepare_request(get, "tok", &key, now);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->body);
  EXPECT_EQ(header(*got, "Content-Type"), "application/json");
  const auto empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(verifies(std::string(kDeviceId) + "\n1767225600\n" + header(*got, "X-Remote-Nonce") +
                           "\nGET\n/remote/devices\n" + empty_digest,
                       header(*got, "X-Remote-Signature")));
  EXPECT_NE(header(*got, "X-Remote-Nonce"), nonce);
}

TEST(RemoteSignedRequest, BodiesContentTypesAndDeadlines) {
  const auto key = test_key();
  const auto now = std::chrono::system_clock::now();
  // An unsigned request needs no device key, so a null one is accepted and the four X-Remote
  // headers are left out.
  auto bytes = prepare_request(SignedRequest{"PUT", "/blob", Bytes{"\x01\x02"}, false}, "t", nullptr, now);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(header_names(*bytes), (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(header(*bytes, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(bytes->body, "\x01\x02");
  EXPECT_EQ(bytes->deadline, 120s);
  // The longer deadline of 120 s applies to a byte body going out, as above, and equally to a raw
  // reply coming in, even though this request sends nothing.
  auto raw = prepare_request(SignedRequest{"GET", "/blob", {}, true, true}, "t", &key, now);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->deadline, 120s);
  EXPECT_TRUE(raw->raw);
  // Asking for a signature without a key fails during preparation, so the request cannot go out
  // unsigned by mistake.
  auto keyless = prepare_request(SignedRequest{"GET", "/devices", {}, true}, "t", nullptr, now);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().code, "remote_device_unavailable");
  std::set<std::string> nonces;
  // All thousand requests share one timestamp, so only the nonce can tell them apart for a relay
  // that refuses repeats.
  for (int i = 0; i < 1000; ++i) {
    auto signed_get = prepare_request(SignedRequest{"GET", "/devices", {}, true}, "t", &key, now);
    nonces.insert(header(*signed_get, "X-Remote-Nonce"));
  }
  EXPECT_EQ(nonces.size(), 1000u);
}

// A peer that reads one request and answers with bytes a case scripts, on a thread of its own.
class ScriptedHttpPeer {
 public:
  using Script = std::function<void(testing::LoopbackConnection&)>;

  // The thread starts in the constructor and handles a single connection. The script runs after
  // the request has been read, so head_ and body_ are filled before the first byte of the reply
  // goes out. The wait for a client is bounded, since the destructor joins this thread and would
  // otherwise hang in a test that never connects.
  explicit ScriptedHttpPeer(Script script)
      : thread_([this, script = std::move(script)] {
          auto connection = listener_.accept(10s);
          if (!connection.valid()) return;
          read_request(connection);
          script(connection);
        }) {}
  ~ScriptedHttpPeer() { thread_.join(); }

  std::uint16_t port() const { return listener_.port(); }
  // The request's head lines (request line first) and body, once the exchange has ended.
  const std::vector<std::string>& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  // Reads header lines up to the blank one, then as many body bytes as Content-Length announces.
  // The header name is matched with exact case, and 16 is the length of "Content-Length: " with
  // its space. A request without that header is taken to have no body.
  void read_request(testing::LoopbackConnection& connection) {
    std::size_t length = 0;
    while (auto line = connection.read_line(5s)) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->empty()) break;
      if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
      head_.push_back(std::move(*line));
    }
    if (length > 0) body_ = connection.read_bytes(length, 5s).value_or("");
  }

  testing::LoopbackListener listener_;
  std::vector<std::string> head_;
  std::string body_;
  // Declared last because members are initialized in order: the thread uses the listener, head_
  // and body_ from its first moment, so they must exist before it starts.
  std::thread thread_;
};

ScriptedHttpPeer::Script answer(std::string bytes) {
  return [bytes = std::move(bytes)](testing::LoopbackConnection& c) { c.write(bytes); };
}

// Any extra header has to bring its own "\r\n", because the blank line that ends the head is added
// straight after it.
std::string response(std::string_view status_line, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Sends a body whose total size is never announced, so a reader can only notice an excess while
// counting. Each chunk is at most 1 MiB with its length in hex: a size of 1 MiB + 1 gives a chunk
// "100000", a chunk "1" and the closing "0".
std::string chunked(std::size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'x');
  for (std::size_t left = size; left > 0;) {
    const auto n = std::min(left, chunk.size());
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out.append(line).append(chunk, 0, n).append("\r\n");
    left -= n;
  }
  return out + "0\r\n\r\n";
}

HttpRequest plain_get(bool raw = false) {
  HttpRequest request;
  request.method = "GET";
  request.target = "/remote/devices";
  request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  request.raw = raw;
  request.deadline = 5s;
  return request;
}

TEST(RemoteRelayHttp, RepliesAndFailuresAsTheLinkReadsThem) {
  async::Runtime runtime({.threads = 2});
  // The status is filled only where the relay answered with an error status. Failures of the
  // connection, the size limit or the JSON parser leave it empty, even if a 200 had already
  // arrived.
  struct Case {
    const char* name;
    std::string reply;
    bool raw = false;
    std::string code;  // "" for success
    std::optional<std::uint16_t> status;
    std::string value;  // the JSON reply, or the byte count of a raw one
  };
  const std::size_t limit = kReplyLimit;
  // The relay's code is taken only from an object under "detail"; a string there, or a code at the
  // top level, falls back to "remote_service_error" with the status kept. The limit is tested at
  // its exact value and one past it, in the three ways a body can end: by announced length, by
  // chunks and by the end of the connection.
  const std::vector<Case> cases = {
      {"a JSON reply", response("200 OK", R"({"devices":[]})"), false, "", std::nullopt, R"({"devices":[]})"},
      {"204 is an empty object", "HTTP/1.1 204 No Content\r\n\r\n", false, "", std::nullopt, "{}"},
      {"204 raw is no bytes", "HTTP/1.1 204 No Content\r\n\r\n", true, "", std::nullopt, "0"},
      {"the relay's code", response("404 Not Found", R"({"detail":{"code":"remote_device_unavailable"}})"), false,
       "remote_device_unavailable", 404, ""},
      {"an HTML 500", response("500 Internal Server Error", "<html>oops</html>", "Content-Type: text/html\r\n"),
       false, "remote_service_error", 500, ""},
      {"a detail that is a string", response("400 Bad Request", R"({"detail":"remote_bad"})"), false,
       "remote_service_error", 400, ""},
      {"a code at the top level", response("409 Conflict", R"({"code":"remote_conflict"})"), false,
       "remote_service_error", 409, ""},
      {"a redirect is not followed", response("302 Found", "", "Location: http://127.0.0.1:1/x\r\n"), false,
       "remote_service_error", 302, ""},
      {"a success that is not JSON", response("200 OK", "<html/>"), false, "json", std::nullopt, ""},
      {"exactly the limit", response("200 OK", std::string(limit, 'x')), true, "", std::nullopt,
       std::to_string(limit)},
      {"one past the limit announced", response("200 OK", std::string(limit + 1, 'x')), true,
       "remote_response_too_large", std::nullopt, ""},
      {"one past the limit chunked", chunked(limit + 1), true, "remote_response_too_large", std::nullopt, ""},
      {"one past the limit until the end", "HTTP/1.1 200 OK\r\n\r\n" + std::string(limit + 1, 'x'), true,
       "remote_response_too_large", std::nullopt, ""},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'), true,
       "remote_unreachable", std::nullopt, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "remote_unreachable", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer serves one connection, so each case gets its own. It is joined at the end of the
    // pass.
    ScriptedHttpPeer peer(answer(c.reply));
    // The table is about how a reply is read: sixteen MiB through the sanitized parser on a busy
    // machine can outlast a relay call's own deadline, which a case below shows on its own.
    auto request = plain_get(c.raw);
    request.deadline = 60s;
    auto result = runtime.block_on(send_request({"127.0.0.1", peer.port()}, std::move(request)));
    if (!c.code.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.failure().code(), c.code);
      EXPECT_EQ(result.failure().status, c.status);
      // Only the relay's own word that it does not know the device makes the runtime register again.
      EXPECT_EQ(result.failure().device_unknown, c.code == "remote_device_unavailable");
      continue;
    }
    ASSERT_TRUE(result) << result.failure().error.message;
    if (c.raw) {
      EXPECT_EQ(std::to_string(std::get<Bytes>(result.value()).data.size()), c.value);
    } else {
      EXPECT_EQ(json::to_string(std::get<json::Value>(result.value())), c.value);
    }
  }
}

// Compares the whole head as an ordered list, so an added, missing or moved header fails the test.
// The length 7 is the byte count of {"a":1}.
TEST(RemoteRelayHttp, TheRequestCarriesOurHeadersThenOnlyHostLengthAndAccept) {
  async::Runtime runtime({.threads = 2});
  ScriptedHttpPeer peer(answer(response("200 OK", "{}")));
  auto request = plain_get();
  request.method = "POST";
  request.body = R"({"a":1})";
  auto result = runtime.block_on(exchange({"127.0.0.1", peer.port()}, std::move(request)));
  ASSERT_TRUE(result) << result.error().message;
  const std::string port = std::to_string(peer.port());
  EXPECT_EQ(peer.head(), (std::vector<std::string>{"POST /remote/devices HTTP/1.1", "Authorization: Bearer t",
                                                   "Content-Type: application/json", "Host: 127.0.0.1:" + port,
                                                   "Content-Length: 7", "Accept: */*"}));
  EXPECT_EQ(peer.body(), R"({"a":1})");
}

TEST(RemoteRelayHttp, APeerThatHangsOrIsNotThereIsUnreachable) {
  async::Runtime runtime({.threads = 2});
  auto closed_at_deadline = std::make_shared<std::atomic<bool>>(false);
  {
    // The script never writes; it only waits up to 5 s for the client to hang up and records
    // whether that happened. The client gives up after 300 ms, so a true value means that the
    // deadline closed the connection and did not merely abandon the call.
    ScriptedHttpPeer hanging([closed_at_deadline](testing::LoopbackConnection& c) {
      closed_at_deadline->store(c.ended(5s));
    });
    auto request = plain_get();
    request.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto result = runtime.block_on(send_request({"127.0.0.1", hanging.port()}, std::move(request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.failure().code(), "remote_unreachable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // Can be read only after the block above, whose end joins the peer's thread and so guarantees
  // that the flag has been stored.
  EXPECT_TRUE(*closed_at_deadline) << "the connection outlived its deadline";
  // Opening a listener and dropping it at once yields a port number that was free a moment ago, so
  // the connection attempt finds nobody there.
  std::uint16_t closed_port = 0;
  { closed_port = testing::LoopbackListener().port(); }
  auto refused = runtime.block_on(send_request({"127.0.0.1", closed_port}, plain_get()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code(), "remote_unreachable");
  EXPECT_FALSE(refused.failure().status);
}

// The client's requests as an independent relay checks them: the registration signature over the
// posted key, then signed requests; a clock 301 s off and a nonce sent twice are refused with the
// relay's own codes, which the client keeps with their status.
TEST(RemoteRelayHttp, TheTestRelayAcceptsWhatTheClientSignsAndRefusesSkewAndReplay) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ready());
  async::Runtime runtime({.threads = 2});
  const RelayEndpoint endpoint{"127.0.0.1", relay.http_port()};
  const auto identity = testing::RelayIdentity::generate(true);
  auto key = DeviceKey::read(identity.id, identity.private_key, identity.public_key);
  ASSERT_TRUE(key) << key.error().message;
  // The default time is evaluated anew on each call, so ordinary requests carry the current clock
  // and a case can pass a shifted one.
  const auto send = [&](SignedRequest request, std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now()) {
    auto prepared = prepare_request(request, relay.token(), &*key, now);
    EXPECT_TRUE(prepared);
    return runtime.block_on(send_request(endpoint, std::move(prepared).value()));
  };
  // Registration takes two steps. The relay issues an id and a nonce, and the device returns them
  // signed, which proves that it holds the private key. These two requests leave out the signing
  // flag that the later ones set; the proof travels in the body instead.
  auto challenge = send(SignedRequest{"POST", "/challenges", json::Value(json::Object{})});
  ASSERT_TRUE(challenge) << challenge.failure().code();
  const auto& issued = std::get<json::Value>(challenge.value()).as_object();
  const std::string challenge_id(issued.at("id").as_string());
  const std::string nonce(issued.at("nonce").as_string());
  json::Object registration;
  registration["id"] = key->device_id();
  registration["challenge_id"] = challenge_id;
  registration["public_key"] = key->public_key();
  registration["signature"] = *key->sign(registration_text(challenge_id, nonce, key->device_id(), key->public_key()));
  registration["name"] = "Máy của Lan";
  registration["platform"] = "linux";
  auto registered = send(SignedRequest{"POST", "/devices", json::Value(std::move(registration))});
  ASSERT_TRUE(registered) << registered.failure().code();

  auto listed = send(SignedRequest{"GET", "/devices", {}, true});
  ASSERT_TRUE(listed) << listed.failure().code();
  EXPECT_EQ(std::get<json::Value>(listed.value()).at("devices").as_array().size(), 1u);
  json::Object session;
  session["role"] = "executor";
  session["host_id"] = key->device_id();
  auto opened = send(SignedRequest{"POST", "/session", json::Value(std::move(session)), true});
  ASSERT_TRUE(opened) << opened.failure().code();
  EXPECT_TRUE(std::get<json::Value>(opened.value()).as_object().contains("ticket"));
  // Has to come before the two refusals provoked below, as it shows that nothing sent so far was
  // turned down.
  EXPECT_TRUE(relay.refusals().empty());

  auto skewed = send(SignedRequest{"GET", "/devices", {}, true}, std::chrono::system_clock::now() - 301s);
  ASSERT_FALSE(skewed);
  EXPECT_EQ(skewed.failure().code(), "remote_signature_invalid");
  EXPECT_EQ(skewed.failure().status, 400);

  // Sending it twice through the helper would draw a fresh nonce each time, so the request is
  // prepared once and its method, target and headers are copied before the first send moves it
  // away. Those headers carry the nonce and the signature.
  auto once = prepare_request(SignedRequest{"GET", "/devices", {}, true}, relay.token(), &*key,
                              std::chrono::system_clock::now());
  ASSERT_TRUE(once);
  HttpRequest again;
  again.method = once->method;
  again.target = once->target;
  again.headers = once->headers;
  // The first sending must succeed; otherwise the second refusal could be due to something other
  // than the repeated nonce.
  ASSERT_TRUE(runtime.block_on(send_request(endpoint, std::move(once).value())));
  auto replayed = runtime.block_on(send_request(endpoint, std::move(again)));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.failure().code(), "remote_signature_replayed");
  EXPECT_EQ(replayed.failure().status, 401);
}

TEST(RemoteRelayReplies, ErrorCodesHaveTheRelayForm) {
  const std::string eighty(80, 'a');
  // A code is "remote_" or "device_" followed by 1 to 80 lower-case letters or underscores. The
  // tail of 80 passes and 81 does not, a lone underscore is tail enough, and digits, capitals and
  // hyphens are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"remote_device_unavailable", true}, {"device_invocation_expired", true}, {"remote_" + eighty, true},
      {"remote__", true},                  {"remote_" + eighty + "a", false},   {"remotes_x", false},
      {"Remote_x", false},                 {"remote-x", false},                 {"remote_x1", false},
      {"remote_X", false},                 {"remote_", false},                  {"other_x", false},
  };
  for (const auto& [code, taken] : cases) {
    json::Object detail;
    detail["code"] = code;
    const auto read = relay_error_code(detail);
    EXPECT_EQ(read.has_value(), taken) << code;
    if (taken) {
      EXPECT_EQ(*read, code);
    }
  }
  // A code that is not a string, a detail that is not an object and a null value all give no code
  // instead of failing.
  EXPECT_FALSE(relay_error_code(parsed(R"({"code":5})")));
  EXPECT_FALSE(relay_error_code(parsed(R"("remote_x")")));
  EXPECT_FALSE(relay_error_code(json::Value()));
}

TEST(RemoteRelayReplies, JoinedControllersKeepWellFormedItemsUpToTwenty) {
  const auto item = [](std::string id, std::string extra = R"(,"platform":"linux")") {
    return R"({"id":")" + id + R"(","name":"n")" + extra + "}";
  };
  const std::string good = "3F2A9C1E-0B7D-4E58-9A61-2C4D8E0F1A3B";
  // Thirty-six hyphens pass, so the id is checked for its length and characters and not for the
  // layout of a UUID. Braces around a good id are refused.
  EXPECT_TRUE(is_controller_item(parsed(item(std::string(36, '-')))));
  EXPECT_TRUE(is_controller_item(parsed(item(good))));
  EXPECT_FALSE(is_controller_item(parsed(item("{" + good + "}"))));
  EXPECT_FALSE(is_controller_item(parsed(R"({"id":")" + good + R"(","name":1})")));
  // A platform of the wrong type does not cost the item its place; it is replaced by an empty
  // string. A name of the wrong type, as above, disqualifies the item.
  const auto one = joined_controllers(parsed("[" + item(good, R"(,"platform":7)") + "]"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(json::to_string(to_json(one[0])), R"({"id":")" + good + R"(","name":"n","platform":""})");
  std::string items = "[";
  // The first 6 of the 25 items are bad, leaving 19. Cutting the list to twenty before filtering
  // would keep only 14, so this pins the order: filter first, then limit.
  for (int i = 0; i < 25; ++i) items += (i ? "," : "") + item(i < 6 ? "bad" : good);
  const auto joined = joined_controllers(parsed(items + "]"));
  EXPECT_EQ(joined.size(), 19u);
  std::string many = "[";
  for (int i = 0; i < 25; ++i) many += (i ? "," : "") + item(good);
  // All 25 items share one id and 20 still come back, so repeated ids are not merged.
  EXPECT_EQ(joined_controllers(parsed(many + "]")).size(), 20u);
  // A reply that is not an array reads as no controllers at all, not as an error.
  EXPECT_TRUE(joined_controllers(parsed(R"({"a":1})")).empty());
}

}  // namespace
}  // namespace kovra::remote_relay
