// The loopback relay's own checks, where a wrong check would pass the runtime's faults silently:
// the signature against vectors made outside our code, the time window, nonce replay, the
// registration signature over the posted key, single-use tickets and the hello, the certificates
// of the TLS listeners, and the exact sizes of the scripted oversize bodies.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_relay.hpp"

namespace kovra::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string body;
  std::string code;  // detail.code, when the body has one
};

struct Sent {
  std::string method = "GET";
  std::string target = "/remote/devices";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply exchange(const TestRelay& relay, const Sent& sent, std::uint64_t body_limit = 1 << 20) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.http_port()));
  http::request<http::string_body> request(http::string_to_verb(sent.method), sent.target, 11);
  for (const auto& [name, value] : sent.headers) request.insert(name, value);
  request.set(http::field::host, "127.0.0.1");
  if (!sent.body.empty()) {
    request.body() = sent.body;
    request.prepare_payload();
  }
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  http::read(socket, buffer, parser);
  Reply reply{static_cast<int>(parser.get().result_int()), parser.get().body(), ""};
  if (auto parsed = json::parse(reply.body); parsed && parsed->is_object()) {
    if (const auto* detail = parsed->as_object().if_contains("detail"); detail != nullptr && detail->is_object()) {
      if (const auto* code = detail->as_object().if_contains("code"); code != nullptr && code->is_string()) {
        reply.code = std::string(code->as_string());
      }
    }
  }
  return reply;
}

std::string bearer(const TestRelay& relay) { return "Bearer " + relay.token(); }

// Registers `identity` through a fresh challenge; the registration's reply.
Reply register_identity(const TestRelay& relay, const RelayIdentity& identity, const RelayIdentity* signer = nullptr) {
  const auto challenge = exchange(relay, {"POST", "/remote/challenges", "{}",
                                          {{"Authorization", bearer(relay)}, {"Content-Type", "application/json"}}});
  const auto parsed = json::parse(challenge.body);
  const std::string id(parsed->at("id").as_string());
  const std::string nonce(parsed->at("nonce").as_string());
  const std::string text = "register:" + id + ":" + nonce + ":" + identity.id + ":" + identity.public_key;
  json::Object body;
  body["id"] = identity.id;
  body["challenge_id"] = id;
  body["public_key"] = identity.public_key;
  body["signature"] = (signer != nullptr ? *signer : identity).sign(text);
  body["name"] = "desk";
  body["platform"] = "linux";
  return exchange(relay, {"POST", "/remote/devices", json::to_string(body),
                          {{"Authorization", bearer(relay)}, {"Content-Type", "application/json"}}});
}

// A signed request as a correct device sends it, with the parts a case may spoil.
struct Signing {
  std::int64_t time_shift = 0;
  std::string nonce;  // a fresh one when empty
  bool corrupt_signature = false;
  bool content_type = true;

  static Signing shifted(std::int64_t seconds) {
    Signing how;
    how.time_shift = seconds;
    return how;
  }
  static Signing with_nonce(std::string nonce) {
    Signing how;
    how.nonce = std::move(nonce);
    return how;
  }
  static Signing corrupted(std::string nonce = {}) {
    Signing how = with_nonce(std::move(nonce));
    how.corrupt_signature = true;
    return how;
  }
  static Signing untyped() {
    Signing how;
    how.content_type = false;
    return how;
  }
};

Sent signed_request(const TestRelay& relay, const RelayIdentity& identity, const Signing& how,
                    std::string method = "GET", std::string target = "/remote/devices", std::string body = {}) {
  const std::string time = std::to_string(relay.now() + how.time_shift);
  const std::string nonce = how.nonce.empty() ? RelayIdentity::generate().id : how.nonce;
  std::string signature = identity.sign(relay_signed_text(identity.id, time, nonce, method, target, body));
  if (how.corrupt_signature) signature[10] = signature[10] == 'A' ? 'B' : 'A';
  Sent sent{std::move(method), std::move(target), std::move(body), {{"Authorization", bearer(relay)}}};
  if (how.content_type) sent.headers.emplace_back("Content-Type", "application/json");
  sent.headers.insert(sent.headers.end(), {{"X-Remote-Device", identity.id},
                                           {"X-Remote-Time", time},
                                           {"X-Remote-Nonce", nonce},
                                           {"X-Remote-Signature", signature}});
  return sent;
}

TEST(TestRelay, VerifiesSignaturesMadeOutsideOurCode) {
  // RFC 8032 section 7.1, test 1: the empty message.
  const std::string public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string signature =
      "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18Flbvi"
      "RlUUFDjnoQCw==";
  EXPECT_TRUE(relay_verify(public_key, "", signature));
  EXPECT_FALSE(relay_verify(public_key, "x", signature));
  EXPECT_FALSE(relay_verify(public_key.substr(0, 43), "", signature));  // unpadded key
  EXPECT_FALSE(relay_verify(public_key, "", signature.substr(0, 86)));
  // The signed text, byte for byte: no trailing line feed, the hash of the empty body.
  EXPECT_EQ(relay_signed_text("d", "1700000000", "n", "GET", "/remote/devices", ""),
            "d\n1700000000\nn\nGET\n/remote/devices\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TestRelay, RegistrationNeedsTheSignatureOfThePostedKeyOverAFreshChallenge) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const auto device = RelayIdentity::generate();
  const auto stranger = RelayIdentity::generate();
  EXPECT_EQ(register_identity(relay, device, &stranger).code, "remote_signature_invalid");
  EXPECT_FALSE(relay.device(device.id).has_value());
  EXPECT_EQ(register_identity(relay, device).status, 200);
  ASSERT_TRUE(relay.device(device.id).has_value());
  EXPECT_EQ(relay.device(device.id)->public_key, device.public_key);
  // A challenge older than 300 s by the relay's clock is refused.
  const auto challenge = exchange(relay, {"POST", "/remote/challenges", "{}",
                                          {{"Authorization", bearer(relay)}, {"Content-Type", "application/json"}}});
  relay.shift_clock(std::chrono::seconds(301));
  const auto parsed = json::parse(challenge.body);
  const std::string id(parsed->at("id").as_string());
  const std::string text = "register:" + id + ":" + std::string(parsed->at("nonce").as_string()) + ":" + stranger.id +
                           ":" + stranger.public_key;
  const std::string body = R"({"id":")" + stranger.id + R"(","challenge_id":")" + id + R"(","public_key":")" +
                           stranger.public_key + R"(","signature":")" + stranger.sign(text) +
                           R"(","name":"x","platform":"linux"})";
  const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", bearer(relay)},
                                                                    {"Content-Type", "application/json"}};
  EXPECT_EQ(exchange(relay, {"POST", "/remote/devices", body, headers}).code, "remote_signature_invalid");
  // ... and a challenge is used once, also when its first use failed.
  relay.shift_clock(std::chrono::seconds(-301));
  EXPECT_EQ(exchange(relay, {"POST", "/remote/devices", body, headers}).code, "remote_signature_invalid");
}

TEST(TestRelay, SignedRequestsAreCheckedAgainstTheRelaysClockAndNonces) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  // The window's edges are checked on the relay's own clock, held still: no second may turn
  // between the signing and the check.
  relay.hold_clock();
  const auto device = RelayIdentity::generate();
  ASSERT_EQ(register_identity(relay, device).status, 200);
  const std::string used = RelayIdentity::generate().id;
  ASSERT_EQ(exchange(relay, signed_request(relay, device, Signing::with_nonce(used))).status, 200);

  struct Case {
    const char* name;
    Signing how;
    int status;
    const char* code;
  };
  std::string upper = RelayIdentity::generate().id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"replayed nonce", Signing::with_nonce(used), 401, "remote_signature_replayed"},
      {"time 301 s ahead", Signing::shifted(301), 400, "remote_signature_invalid"},
      {"time 301 s behind", Signing::shifted(-301), 400, "remote_signature_invalid"},
      {"time 300 s ahead", Signing::shifted(300), 200, ""},
      {"time 300 s behind", Signing::shifted(-300), 200, ""},
      {"upper-case nonce", Signing::with_nonce(upper), 400, "remote_signature_invalid"},
      {"v1 nonce", Signing::with_nonce("c232ab00-9414-11ec-b3c8-9f6bdeced846"), 400, "remote_signature_invalid"},
      {"altered signature", Signing::corrupted(), 400, "remote_signature_invalid"},
      {"GET without a content type", Signing::untyped(), 400, "remote_request_invalid"},
  };
  for (const auto& c : cases) {
    const auto reply = exchange(relay, signed_request(relay, device, c.how));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.code, c.code) << c.name;
  }
  // A request the signature check refused leaves its nonce unused.
  const std::string fresh = RelayIdentity::generate().id;
  EXPECT_EQ(exchange(relay, signed_request(relay, device, Signing::corrupted(fresh))).status, 400);
  EXPECT_EQ(exchange(relay, signed_request(relay, device, Signing::with_nonce(fresh))).status, 200);

  auto unknown = signed_request(relay, RelayIdentity::generate(), {});
  EXPECT_EQ(exchange(relay, unknown).code, "remote_device_unavailable");
  auto wrong_bearer = signed_request(relay, device, {});
  wrong_bearer.headers[0].second = "Bearer " + std::string(64, 'x');
  EXPECT_EQ(exchange(relay, wrong_bearer).status, 401);
  // The path and query are signed as sent: a signature over another query does not pass.
  auto moved = signed_request(relay, device, {}, "GET", "/remote/devices?a=1");
  moved.target = "/remote/devices?a=2";
  EXPECT_EQ(exchange(relay, moved).code, "remote_signature_invalid");
  EXPECT_FALSE(relay.refusals().empty());
}

// A WebSocket client of the relay's plain listener: the hello, then the messages it gets.
class SocketClient {
 public:
  explicit SocketClient(const TestRelay& relay) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.ws_port()));
    ws_.handshake("127.0.0.1", "/ws");
  }
  void write(const std::string& text) { ws_.write(asio::buffer(text)); }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  // The next message, none once the relay closed the socket.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    beast::error_code failed;
    ws_.read(buffer, failed);
    if (failed) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

std::string ticket_for(const TestRelay& relay, const RelayIdentity& device) {
  const auto reply = exchange(relay, signed_request(relay, device, {}, "POST", "/remote/session",
                                                     R"({"role":"executor","host_id":")" + device.id + R"("})"));
  return std::string(json::parse(reply.body)->at("ticket").as_string());
}

TEST(TestRelay, TicketsAreUsedOnceByAnExactHello) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const auto device = RelayIdentity::generate();
  ASSERT_EQ(register_identity(relay, device).status, 200);
  const std::string ticket = ticket_for(relay, device);
  SocketClient first(relay);
  first.write(R"({"ticket":")" + ticket + R"(","after":0})");
  const auto ready = first.read();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(json::parse(*ready)->at("type"), "ready");
  // A sync frame is confirmed up to its greatest sequence and moves the device's record.
  first.write(R"({"type":"sync","events":[{"sequence":1},{"sequence":2}]})");
  EXPECT_EQ(first.read(), R"({"type":"synced","after":2})");
  EXPECT_EQ(relay.device(device.id)->sync_sequence, 2);
  EXPECT_EQ(relay.device(device.id)->synced_sequences, (std::vector<std::int64_t>{1, 2}));

  SocketClient again(relay);
  again.write(R"({"ticket":")" + ticket + R"(","after":0})");
  EXPECT_FALSE(again.read().has_value());

  const std::string spaced = ticket_for(relay, device);
  SocketClient loose(relay);
  loose.write(R"({"ticket": ")" + spaced + R"(", "after": 0})");
  EXPECT_FALSE(loose.read().has_value());

  const std::string old = ticket_for(relay, device);
  relay.shift_clock(std::chrono::seconds(61));
  SocketClient late(relay);
  late.write(R"({"ticket":")" + old + R"(","after":0})");
  EXPECT_FALSE(late.read().has_value());
  EXPECT_EQ(relay.sockets().size(), 1u);
  EXPECT_EQ(relay.refusals().size(), 3u);
}

// Each way a test can make the relay misbehave on a socket reaches a client that reads as the
// runtime does (16 MiB messages at most).
TEST(TestRelay, SocketMisbehaviourReachesTheClient) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const auto device = RelayIdentity::generate();
  ASSERT_EQ(register_identity(relay, device).status, 200);
  const std::vector<std::pair<const char*, std::function<void(std::uint64_t)>>> cases = {
      {"drop", [&](std::uint64_t id) { relay.drop(id); }},
      {"close", [&](std::uint64_t id) { relay.close(id); }},
      {"garbage", [&](std::uint64_t id) { relay.send_garbage(id); }},
      {"oversize", [&](std::uint64_t id) { relay.send_oversize(id); }},
      {"stall", [&](std::uint64_t id) {
         relay.stall(id);
         relay.send_text(id, R"({"type":"synced","after":1})");
       }},
  };
  for (const auto& [name, misbehave] : cases) {
    SocketClient client(relay);
    client.ws().read_message_max(std::size_t{16} << 20);
    const std::size_t known = relay.sockets().size();
    client.write(R"({"ticket":")" + ticket_for(relay, device) + R"(","after":0})");
    ASSERT_TRUE(client.read().has_value()) << name;  // the ready frame
    const auto id = relay.wait_socket(known, 5s);
    ASSERT_TRUE(id.has_value()) << name;
    misbehave(*id);
    if (std::string_view(name) == "stall") {
      // Nothing comes through either way, the relay's frame nor a text of ours, until the relay
      // cuts the socket; a ping goes unanswered meanwhile.
      std::thread cut([&relay, socket = *id] {
        std::this_thread::sleep_for(1500ms);
        relay.drop(socket);
      });
      client.ws().ping({});
      client.write("unread");
      EXPECT_FALSE(client.read().has_value()) << name;
      cut.join();
      for (const auto& frame : relay.frames(*id)) EXPECT_NE(frame.text, "unread");
    } else {
      EXPECT_FALSE(client.read().has_value()) << name;
    }
    EXPECT_TRUE(relay.wait_closed(*id, 5s)) << name;
  }
}

// Whether a TLS client that trusts only the test CA, checking the name `host`, accepts the leaf.
bool tls_accepted(const TestRelay& relay, RelayLeaf leaf, const std::string& host) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(relay.ca_file().string());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.wss_port(leaf)));
  beast::error_code failed;
  stream.handshake(asio::ssl::stream_base::client, failed);
  return !failed;
}

TEST(TestRelay, TheWssListenersPresentTheLeavesTheirCasesNeed) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  EXPECT_TRUE(tls_accepted(relay, RelayLeaf::good, "localhost"));
  EXPECT_TRUE(tls_accepted(relay, RelayLeaf::good, "127.0.0.1"));
  EXPECT_FALSE(tls_accepted(relay, RelayLeaf::good, "elsewhere.invalid"));
  EXPECT_FALSE(tls_accepted(relay, RelayLeaf::other_ca, "localhost"));
  EXPECT_FALSE(tls_accepted(relay, RelayLeaf::name_mismatch, "localhost"));
  EXPECT_FALSE(tls_accepted(relay, RelayLeaf::expired, "localhost"));
}

TEST(TestRelay, ScriptedBodiesHaveExactlyTheirSize) {
  TestRelay relay;
  ASSERT_TRUE(relay.ready());
  const std::size_t limit = std::size_t{16} << 20;
  for (const bool chunked : {false, true}) {
    relay.script(RelayRoute::challenges, RelayReply::sized(limit, chunked));
    relay.script(RelayRoute::challenges, RelayReply::oversize(chunked));
    const Sent sent{"POST", "/remote/challenges", "{}",
                    {{"Authorization", bearer(relay)}, {"Content-Type", "application/json"}}};
    const auto exact = exchange(relay, sent, limit + 8);
    EXPECT_EQ(exact.body.size(), limit) << chunked;
    EXPECT_TRUE(json::parse(exact.body).has_value()) << chunked;
    EXPECT_EQ(exchange(relay, sent, limit + 8).body.size(), limit + 1) << chunked;
  }
}

}  // namespace
}  // namespace kovra::testing
