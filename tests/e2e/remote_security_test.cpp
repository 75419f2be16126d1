// What keeps the remote link safe, driven over stdio against the real program and the loopback
// relay: every signed request carries its own nonce and verifies, the relay's refusals of a
// replayed nonce, a reused ticket and a skewed clock reach the host's status, and nothing secret
// (the bearer token, the key, tickets, the hello, the X-Remote headers and signatures) is written
// to the runtime's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "e2e/remote_desktop.hpp"
#include "kovra/base/ascii.hpp"
#include "support/loopback_listener.hpp"

namespace kovra::e2e::remote_security_e2e {
namespace {

namespace fs = std::filesystem;
using kovra::testing::RelayFrame;
using kovra::testing::RelayReply;
using kovra::testing::RelayRequest;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// Sends a request the runtime signed again, byte for byte; the relay's status.
int resend(const TestRelay& relay, const RelayRequest& request) {
  auto connection = kovra::testing::LoopbackConnection::connect(relay.http_port());
  std::string raw = request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query) +
                    " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!ascii::equals_ignoring_case(name, "Connection")) raw += name + ": " + value + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + request.body;
  if (!connection.write(raw)) return 0;
  const auto status = connection.read_line();
  if (!status || status->size() < 12) return 0;
  return std::stoi(status->substr(9, 3));
}

// Opens a socket of our own on the relay and sends `hello`; whether the relay kept it open.
bool hello_accepted(const TestRelay& relay, const std::string& hello) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), relay.ws_port()});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(boost::asio::buffer(hello));
  beast::flat_buffer buffer;
  beast::error_code failed;
  ws.read(buffer, failed);
  return !failed;
}

class RemoteSecurity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new TestRelay();
    provider_ = new kovra::testing::FakeProvider();
  }
  static void TearDownTestSuite() {
    delete relay_;
    delete provider_;
  }
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
    session_ = std::make_unique<RunSession>(relay_runtime(*relay_), data_.path(), *provider_);
    ASSERT_TRUE(session_->ready());
    desktop_ = std::make_unique<RemoteDesktop>(*session_);
  }
  void TearDown() override {
    session_->program().close_input();
    // The log is read once the program has ended and flushed it.
    EXPECT_TRUE(session_->program().wait_exit(60s).has_value());
    if (!desktop_->identity()) return;
    ASSERT_TRUE(fs::exists(data_.path() / "logs" / "runtime.log"));
    for (const auto& leaked : leaked_secrets(data_.path(), *relay_, *desktop_->identity())) {
      ADD_FAILURE() << "the runtime log holds " << leaked;
    }
  }

  // Links, restores the host with its first status (which starts the host session) and waits until
  // the session's socket is accepted; the socket.
  std::optional<std::uint64_t> link_and_connect() {
    const auto known = relay_->sockets().size();
    const auto linked = desktop_->link(*relay_);
    if (!linked || json::to_string(linked->at("result")) != R"({"linked":true})") {
      ADD_FAILURE() << (linked ? json::to_string(*linked) : "no reply to remote.link");
      return std::nullopt;
    }
    if (!desktop_->call("remote.host.status", json::Object{})) return std::nullopt;
    auto socket = relay_->wait_socket(known);
    if (!socket) {
      std::string seen;
      for (const auto& entry : relay_->log()) seen += json::to_string(kovra::testing::relay_log_json(entry)) + "\n";
      ADD_FAILURE() << "no host socket; the relay saw:\n" << seen;
    }
    return socket;
  }

  // The host's status error once it reads `code`; what it last read when it never did.
  std::string wait_status_error(const std::string& code, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      const auto status = desktop_->call("remote.host.status", json::Object{});
      if (!status || !status->as_object().contains("result")) return "no status";
      const auto& error = status->at("result").at("error");
      seen = error.is_string() ? std::string(error.as_string()) : "null";
      if (seen == code) return seen;
      desktop_->pump_for(200ms);
    }
    return seen;
  }

  static TestRelay* relay_;
  static kovra::testing::FakeProvider* provider_;
  TempDir data_;
  std::unique_ptr<RunSession> session_;
  std::unique_ptr<RemoteDesktop> desktop_;
};

TestRelay* RemoteSecurity::relay_ = nullptr;
kovra::testing::FakeProvider* RemoteSecurity::provider_ = nullptr;

TEST_F(RemoteSecurity, ThousandSignedRequestsCarryThousandNoncesAndEachVerifies) {
  ASSERT_TRUE(link_and_connect().has_value());
  // Each disable signs GET /devices and PATCH /devices/{id}.
  for (int i = 0; i < 500; ++i) {
    const auto reply = desktop_->call("remote.host.disable", json::Object{});
    ASSERT_TRUE(reply && reply->as_object().contains("result")) << (reply ? json::to_string(*reply) : "no reply");
  }
  std::set<std::string> nonces;
  std::size_t signed_count = 0;
  for (const auto& request : relay_->requests()) {
    if (!request.is_signed) continue;
    ++signed_count;
    nonces.insert(request.header("X-Remote-Nonce").value_or(""));
    EXPECT_EQ(request.refusal, "") << request.method << " " << request.path;
  }
  EXPECT_GE(signed_count, 1000u);
  EXPECT_EQ(nonces.size(), signed_count);
  EXPECT_TRUE(relay_->refusals().empty()) << relay_->refusals().front();

  // The same bytes sent again are a replay, whoever sends them.
  const auto listings = relay_->requests(RelayRoute::list_devices);
  ASSERT_FALSE(listings.empty());
  const std::string nonce = listings.back().header("X-Remote-Nonce").value_or("");
  EXPECT_EQ(resend(*relay_, listings.back()), 401);
  // The host's own session may reach the relay meanwhile: the replay is the last request with its nonce.
  std::string refusal;
  for (const auto& request : relay_->requests()) {
    if (request.header("X-Remote-Nonce").value_or("") == nonce) refusal = request.refusal;
  }
  EXPECT_EQ(refusal.rfind("nonce ", 0), 0u) << refusal;
}

TEST_F(RemoteSecurity, TheRelaysRefusalsReachTheHostStatus) {
  const auto first = link_and_connect();
  ASSERT_TRUE(first.has_value());

  // A relay that answers the session's listing as a replay: its code is the host's error.
  relay_->script(RelayRoute::list_devices, RelayReply::code(401, "remote_signature_replayed"));
  const std::size_t before = relay_->sockets().size();
  relay_->drop(*first);
  EXPECT_EQ(wait_status_error("remote_signature_replayed", 10s), "remote_signature_replayed");
  ASSERT_TRUE(relay_->wait_socket(before, 15s).has_value());

  // A clock 301 s away from the relay's: the relay's own check refuses the signed time.
  relay_->shift_clock(std::chrono::seconds(301));
  const std::size_t known = relay_->sockets().size();
  relay_->drop(relay_->sockets().back());
  EXPECT_EQ(wait_status_error("remote_signature_invalid", 10s), "remote_signature_invalid");
  relay_->shift_clock(std::chrono::seconds(-301));
  ASSERT_TRUE(relay_->wait_socket(known, 20s).has_value());
  bool skew_refused = false;
  for (const auto& reason : relay_->refusals()) skew_refused |= reason.find("outside the window") != std::string::npos;
  EXPECT_TRUE(skew_refused);
}

TEST_F(RemoteSecurity, ATicketIsUsedOnce) {
  const auto socket = link_and_connect();
  ASSERT_TRUE(socket.has_value());
  std::string hello;
  for (const auto& frame : relay_->frames(*socket)) {
    if (frame.kind == RelayFrame::Kind::from_runtime) {
      hello = frame.text;
      break;
    }
  }
  ASSERT_EQ(hello.rfind(R"({"ticket":")", 0), 0u);
  EXPECT_TRUE(hello.ends_with(R"(","after":0})"));
  // Someone else presenting the runtime's ticket again is turned away.
  EXPECT_FALSE(hello_accepted(*relay_, hello));

  // A relay handing the runtime a used ticket: the hello is refused, and the next session asks
  // for a fresh one and is accepted.
  const std::string used(json::parse(hello)->at("ticket").as_string());
  relay_->script(RelayRoute::session, RelayReply::json(200, R"({"ticket":")" + used + R"("})"));
  const std::size_t known = relay_->sockets().size();
  relay_->drop(*socket);
  ASSERT_TRUE(relay_->wait_socket(known, 20s).has_value());
  std::size_t reused = 0;
  for (const auto& reason : relay_->refusals()) reused += reason.find("reuses a ticket") != std::string::npos ? 1 : 0;
  EXPECT_EQ(reused, 2u);
}

// The relay as a program over its pipes: its ports line, a script, and its log as lines.
TEST(RemoteRelayProgram, ReportsItsPortsTakesScriptsAndListsItsLog) {
  const std::string token(64, 'k');
  RuntimeProcess relay({"--token", token}, {}, KOVRA_TEST_RELAY_PROGRAM);
  const auto ports = relay.read_json(10s);
  ASSERT_TRUE(ports && ports->is_object());
  for (const char* name : {"http", "ws", "wss"}) ASSERT_TRUE(ports->at(name).is_int64()) << name;
  relay.write_line(R"({"script":{"route":"POST /challenges","status":503,"body":"{\"x\":1}"}})");
  EXPECT_EQ(json::to_string(*relay.read_json(10s)), R"({"ok":true})");

  auto connection =
      kovra::testing::LoopbackConnection::connect(static_cast<std::uint16_t>(ports->at("http").as_int64()));
  ASSERT_TRUE(connection.write("POST /remote/challenges HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n{}"));
  EXPECT_EQ(connection.read_line(), "HTTP/1.1 503 Service Unavailable\r");

  relay.write_line(R"({"log":{}})");
  const auto entry = relay.read_json(10s);
  ASSERT_TRUE(entry && entry->is_object());
  EXPECT_EQ(entry->at("request").at("route"), "POST /challenges");
  EXPECT_EQ(entry->at("request").at("status"), 503);
  EXPECT_EQ(json::to_string(*relay.read_json(10s)), R"({"log_end":1})");
  relay.close_input();
  EXPECT_EQ(relay.wait_exit(10s), 0);
}

}  // namespace
}  // namespace kovra::e2e::remote_security_e2e
