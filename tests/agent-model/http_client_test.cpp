/*
 * Drives the HTTP client against a FakeProvider that answers with queued replies and records the
 * requests it receives. A test pushes its replies first, since they are served in order, then
 * opens a request and reads the body through next until the end or an error. It then compares the
 * outcome with what was sent and with how the provider saw the connection end. A last test checks
 * URL acceptance without any connection.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"
#include "support/fake_provider.hpp"

namespace kovra::agent_model::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;

// The status stays 0 when the request could not be opened. The body keeps what arrived before an
// error, so a failure may come with partial text.
struct Outcome {
  int status = 0;
  std::string body;
  std::optional<Error> error;
};

// Opens the request and reads the whole body, or up to the first failure.
async::Task<Outcome> fetch(Request request, async::CancellationToken token) {
  Outcome out;
  auto opened = co_await open(std::move(request), token);
  if (!opened) {
    out.error.emplace(opened.error());
    co_return out;
  }
  Response response = std::move(opened).value();
  out.status = response.status();
  while (true) {
    // next has three results, tested in this order: a failed Result is an error, an empty optional
    // is the end of the body, and otherwise there is a chunk. The optional may be read only once
    // the Result is known to hold a value.
    auto chunk = co_await response.next(token);
    if (!chunk) {
      out.error.emplace(chunk.error());
      break;
    }
    if (!*chunk) break;
    out.body += **chunk;
  }
  co_return out;
}

class HttpClient : public ::testing::Test {
 protected:
  Request post(std::string path = "v1/responses") {
    Request r;
    // The path is appended without a separator, so base_url has to end in a slash and path must
    // not start with one.
    r.url = provider.base_url() + path;
    r.body = R"({"stream":true})";
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
  }
  // Blocks the test thread until the fetch is finished. A default token is one that no test code
  // cancels.
  Outcome run(Request r, async::CancellationToken token = {}) { return runtime.block_on(fetch(std::move(r), token)); }

  FakeProvider provider;
  // Declared after the provider, so it is destroyed first and the provider outlives the work that
  // talks to it.
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
};

TEST_F(HttpClient, StreamsTheBodyAndSendsTheRequestAsGiven) {
  FakeReply reply = FakeReply::events({"one", "two"});
  // Spaces the two frames apart, so the body has to be gathered over time instead of in one piece.
  reply.body[1].pause = 20ms;
  provider.push(reply);
  Request r = post();
  r.headers.push_back({"Idempotency-Key", "k-1"});
  // The credential travels in a SecretBuffer apart from the plain headers, but must reach the
  // provider as an ordinary header.
  r.secret_headers.push_back({"Authorization", crypto::SecretBuffer(std::string_view("Bearer sk-test"))});
  const Outcome out = run(std::move(r));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 200);
  // FakeReply::events frames a string as "data: " plus a blank line; the client hands that framing
  // on untouched.
  EXPECT_EQ(out.body, "data: one\n\ndata: two\n\n");
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].body, R"({"stream":true})");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].headers.at("idempotency-key"), "k-1");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // With an Expect header a client may hold back the body until an interim answer arrives.
  EXPECT_EQ(requests[0].headers.count("expect"), 0u);
}

TEST_F(HttpClient, ErrorStatusesAndRedirectsAreAnswersNotFollowed) {
  FakeReply redirect = FakeReply::text(302, "");
  // Points back at the same provider, so following it would show up as an extra request and use up
  // the 429 reply.
  redirect.headers.push_back({"Location", provider.base_url() + "elsewhere"});
  provider.push(redirect);
  provider.push(FakeReply::text(429, R"({"error":{"type":"rate_limit_error"}})"));
  const Outcome moved = run(post());
  EXPECT_FALSE(moved.error);
  EXPECT_EQ(moved.status, 302);
  const Outcome limited = run(post());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":{"type":"rate_limit_error"}})");
  EXPECT_EQ(provider.requests().size(), 2u);  // the redirect was not followed
}

TEST_F(HttpClient, FailuresTellWhatWentWrong) {
  struct Case {
    const char* name;
    FakeReply reply;
    Milliseconds header_timeout;
    Milliseconds idle_timeout;
    std::size_t max_body;
    std::string kind;
    std::optional<Phase> phase;
  };
  FakeReply slow_headers = FakeReply::events({"x"});
  slow_headers.header_delay = 5s;
  FakeReply stall = FakeReply::events({"x"});
  stall.ending = FakeReply::Ending::stall;
  FakeReply cut = FakeReply::events({"x"});
  cut.ending = FakeReply::Ending::cut;
  // With its framing this frame is 6 + 4096 + 2 = 4104 bytes, well past the limit of 1024 in its
  // row.
  FakeReply big = FakeReply::events({std::string(4096, 'a')});
  // A row tightens at most one limit and leaves the others far away, so only the intended failure
  // can occur. For "body stalls", reads may idle for 200 ms while headers have 60 s.
  const std::vector<Case> cases = {
      {"headers never come", slow_headers, 200ms, 60s, 1 << 20, "timeout", Phase::response_headers},
      {"body stalls", stall, 60s, 200ms, 1 << 20, "timeout", Phase::response_read},
      {"stream cut", cut, 60s, 60s, 1 << 20, "transport", std::nullopt},
      {"body too large", big, 60s, 60s, 1024, "body_too_large", std::nullopt},
  };
  for (const auto& c : cases) {
    provider.push(c.reply);
    Request r = post();
    r.header_timeout = c.header_timeout;
    r.idle_timeout = c.idle_timeout;
    r.max_body_bytes = c.max_body;
    const Outcome out = run(std::move(r));
    ASSERT_TRUE(out.error) << c.name;
    // Turns the general error into its HTTP details; an error of another sort yields nothing and
    // fails the assertion before info is dereferenced.
    const auto info = as_http_failure(*out.error);
    ASSERT_TRUE(info) << c.name << ": " << out.error->message;
    EXPECT_EQ(info->kind, c.kind) << c.name << ": " << out.error->message;
    // Both sides are optional, so a phase reported for a failure that is not a timeout would fail
    // as well.
    EXPECT_EQ(info->phase, c.phase) << c.name;
  }
}

TEST_F(HttpClient, CancelMidStreamEndsTheCallAndClosesTheConnection) {
  FakeReply stall = FakeReply::events({"x"});
  stall.ending = FakeReply::Ending::stall;
  provider.push(stall);
  async::CancellationToken token;
  // Request and token are parameters rather than captures because a coroutine keeps its parameters
  // in its own frame, while captures stay in the lambda object.
  auto task = [](Request r, async::CancellationToken t) -> async::Task<Outcome> {
    auto opened = co_await open(std::move(r), t);
    Outcome out;
    if (!opened) co_return Outcome{0, {}, opened.error()};
    Response response = std::move(opened).value();
    auto first = co_await response.next(t);  // the one frame
    if (first && *first) out.body = **first;
    t.cancel();  // as a run stopping mid-stream would
    // The token is already cancelled when this read begins, and the stalled body would give it
    // nothing to return.
    auto next = co_await response.next(t);
    if (!next) out.error.emplace(next.error());
    co_return out;
  };
  Request r = post();
  r.idle_timeout = 600s;  // only the cancellation can end this call
  const Outcome out = runtime.block_on(task(std::move(r), token));
  EXPECT_EQ(out.body, "data: x\n\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(as_http_failure(*out.error)->kind, "cancelled");
  // The provider must see the connection close; an error on the client side alone would not prove
  // that.
  EXPECT_TRUE(provider.wait_client_closed(5s));
}

// A reader done with a body that is about to end (an answer after its end record) releases the
// response: a body that then ends leaves its connection for the next request, and one that does
// not end is stopped after a short grace, closing its connection.
TEST_F(HttpClient, AReleasedResponseKeepsItsConnectionWhenItsBodyEnds) {
  struct Case {
    const char* name;
    FakeReply::Ending ending;
    int connections;
  };
  for (const Case c : {Case{"ends", FakeReply::Ending::complete, 1}, Case{"stalls", FakeReply::Ending::stall, 2}}) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case makes the connection count start from zero.
    FakeProvider server;
    FakeReply first = FakeReply::events({"end"});
    // Keeps the body open for 150 ms after its frame, so the release happens while the end is
    // still outstanding.
    first.end_pause = 150ms;
    first.ending = c.ending;
    server.push(first);
    server.push(FakeReply::events({"next"}));
    auto release_after_first = [](Request r, async::CancellationToken t) -> async::Task<Outcome> {
      auto opened = co_await open(std::move(r), t);
      if (!opened) co_return Outcome{0, {}, opened.error()};
      Response response = std::move(opened).value();
      Outcome out{response.status(), {}, std::nullopt};
      auto chunk = co_await response.next(t);
      if (chunk && *chunk) out.body = **chunk;
      response.release();
      co_return out;
    };
    Request r = post();
    r.url = server.base_url() + "v1/responses";
    r.idle_timeout = 600s;  // only the release's grace can stop a stalled body
    const Outcome out = runtime.block_on(release_after_first(std::move(r), {}));
    EXPECT_EQ(out.body, "data: end\n\n");
    // The second request must wait until the first connection is settled: closed for a stall, or
    // idle again for a body that ended. Sent earlier, it could need a new connection in both
    // cases.
    if (c.ending == FakeReply::Ending::stall) EXPECT_TRUE(server.wait_client_closed(10s));
    else std::this_thread::sleep_for(1s);  // the body ends 150 ms after the release
    Request again = post();
    again.url = server.base_url() + "v1/responses";
    const Outcome next = run(std::move(again));
    ASSERT_FALSE(next.error) << next.error->message;
    EXPECT_EQ(next.body, "data: next\n\n");
    // One connection means the second request reused the first; two means it had to open its own.
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST_F(HttpClient, CompressedBodiesArriveDecoded) {
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xab, 0x56, 0x2a,
                              0x2e, 0x29, 0x4a, 0x4d, 0xcc, 0x4d, 0x4d, 0x51, 0xb2, 0x52, 0x4a, 0xaf, 0xca,
                              0x2c, 0x50, 0xaa, 0x05, 0x00, 0x4a, 0xa1, 0x0b, 0x8b, 0x13, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  FakeReply reply = FakeReply::text(200, std::string(reinterpret_cast<const char*>(gz), sizeof gz));
  reply.headers.push_back({"Content-Encoding", "gzip"});
  provider.push(reply);
  const Outcome out = run(post());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.body, R"({"streamed":"gzip"})");
  // post sets no Accept-Encoding, so the client itself must have offered gzip.
  EXPECT_NE(provider.requests().at(0).headers.at("accept-encoding").find("gzip"), std::string::npos);
}

TEST(HttpUrl, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/responses", true},
      {"http://127.0.0.1:8080/v1/", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:1/", true},
      {"http://[::1]:9/", true},
      {"http://api.openai.com/v1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"https://user:pw@api.openai.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_url(c.url).has_value(), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace kovra::agent_model::http
