// The sign-in's redirect listener and its task.

#include "kovra/runtime/studios/oauth_listener.hpp"

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/oauth_token_request.hpp"

namespace kovra::runtime::studios {
namespace {

namespace oauth = studio_oauth;
using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
// Waits for the redirect that ends an OAuth sign-in and exchanges its code for a token record. The
// listener is bound first, then a task on its strand accepts one connection at a time until a
// callback brings a code or a refusal, or the wait is stopped. Stopping works by closing the
// sockets, which ends the pending accept, read or write. The task closes the listener before it
// sends its outcome. With kAwait a socket wait returns its error as the first tuple element
// instead of throwing, which is why callers check it by hand.
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable_t<async::Executor>{});

// Each step runs only when the ones before it succeeded, so the first failure skips the rest.
// Every failure gets the same code, whichever step it came from.
Result<void> bind_once(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(boost::asio::ip::make_address_v4(oauth::kRedirectHost), oauth::kRedirectPort);
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before the bind to have an effect on it. It lets the port be bound again while
  // connections of an earlier listener are still winding down.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (!ec) return ok();
  boost::system::error_code ignored;
  // The same acceptor is used for the next attempt, and opening one that is still open would fail.
  acceptor.close(ignored);
  return Error::coded("studio_oauth_port_busy");
}

async::Task<bool> read_head_unbounded(tcp::socket& socket, oauth::RequestHead& head) {
  std::array<char, oauth::kHeadReadChunk> chunk{};
  // A head may arrive in several pieces; each is added until the parser leaves `reading`. Leaving
  // it is not yet success, so the state is compared with `complete` at the end.
  while (head.state() == oauth::RequestHead::State::reading) {
    auto [error, n] = co_await socket.async_read_some(boost::asio::buffer(chunk), kAwait);
    if (error || n == 0) co_return false;
    head.add(std::string_view(chunk.data(), n));
  }
  co_return head.state() == oauth::RequestHead::State::complete;
}

// The head within 10 s of the accept; false when it did not come whole (too large, closed, late).
async::Task<bool> read_head(tcp::socket& socket, oauth::RequestHead& head) {
  boost::asio::steady_timer timer(socket.get_executor(), oauth::kHeadTimeout);
  // The first of the two to finish cancels the other. Because kAwait does not throw, a read that
  // ends with an error also counts as finished: index 0 with false is a failed read, index 1 is
  // the timeout.
  auto raced = co_await (read_head_unbounded(socket, head) || timer.async_wait(kAwait));
  co_return raced.index() == 0 && std::get<0>(raced);
}

// A failed write only loses the page; the sign-in's outcome stands.
async::Task<void> answer(tcp::socket& socket, oauth::CallbackPage page) {
  // The buffer only points at these bytes, so the string has to live in this frame until the write
  // is done.
  const std::string bytes = oauth::callback_page(page);
  co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), kAwait);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

oauth::FormFields exchange_fields(const oauth::AuthorizationStart& start, std::string code) {
  oauth::FormFields fields = {{"grant_type", "authorization_code"},
                              {"code", std::move(code)},
                              {"redirect_uri", std::string(oauth::kRedirectUri)},
                              {"client_id", start.client_id},
                              {"code_verifier", std::string(start.code_verifier.view())}};
  // Added only when the sign-in began with a secret; without one the request is tied to its start
  // by the code verifier alone.
  if (start.client_secret) fields.emplace_back("client_secret", *start.client_secret);
  return fields;
}

async::Task<Result<json::Value>> exchange_code(const oauth::AuthorizationStart& start, std::string token_url,
                                               std::shared_ptr<const studio_connections::HttpClient> client,
                                               async::Executor blocking, std::string code,
                                               async::CancellationToken stop) {
  auto requesting = oauth::request_token(std::move(token_url), exchange_fields(start, std::move(code)),
                                         std::move(client), std::move(blocking), std::move(stop));
  auto answer = co_await std::move(requesting);
  if (!answer) co_return std::move(answer).error();
  std::optional<std::string_view> secret;
  // A view into `start`, not a copy. The caller keeps `start` alive until this coroutine ends.
  if (start.client_secret) secret = *start.client_secret;
  co_return oauth::token_secret(*answer, oauth::unix_now(), start.client_id, secret, std::nullopt);
}

}  // namespace

// Ends whatever the serving loop is waiting for, an accept or the connection in hand. It may run
// twice, once on cancellation and again when the task ends, so errors are ignored. It touches the
// sockets directly and therefore belongs on the strand.
void OauthListener::close() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (current) current->close(ignored);
}

async::Task<Result<std::shared_ptr<OauthListener>>> bind_oauth_listener(async::Executor executor,
                                                                         std::shared_ptr<const async::Clock> clock) {
  auto listener = std::make_shared<OauthListener>(executor);
  for (int attempt = 1;; ++attempt) {
    if (bind_once(listener->acceptor)) co_return listener;
    // Checked before the pause, so the last failed attempt returns at once: three attempts, for
    // example, would have two pauses between them.
    if (attempt == kOauthBindAttempts) co_return Error::coded("studio_oauth_port_busy");
    auto pausing = async::sleep_for(clock, kOauthBindPause);
    co_await std::move(pausing);
  }
}

async::Task<Result<json::Value>> serve_oauth_callback(std::shared_ptr<OauthListener> listener,
                                                      std::shared_ptr<const studio_oauth::AuthorizationStart> start,
                                                      std::string token_url,
                                                      std::shared_ptr<const studio_connections::HttpClient> client,
                                                      async::Executor blocking, async::CancellationToken stop) {
  // Cancellation can come from another thread, and the sockets may not be used from two threads at
  // once, so the close is posted to the strand. The lambdas hold the listener so that it still
  // exists when the post runs.
  const auto closing = stop.on_cancel([listener] {
    boost::asio::post(listener->strand, [listener] { listener->close(); });
  });
  while (true) {
    auto [accept_error, socket] = co_await listener->acceptor.async_accept(kAwait);
    // The second check catches a connection accepted just before the stop took effect. The code
    // returned here is replaced by the task when the stop came from a cancel or the deadline.
    if (accept_error || stop.is_cancelled()) co_return Error::coded("studio_oauth_unreachable");
    // Kept in the listener rather than in a local so that close() can reach the connection while a
    // read or write on it is pending.
    listener->current.emplace(std::move(socket));
    tcp::socket& served = *listener->current;
    oauth::RequestHead head;
    // A connection that sends no whole head is dropped without an answer and the wait goes on, so
    // a stray connection does not end the sign-in.
    if (!co_await read_head(served, head)) {
      listener->current.reset();
      continue;
    }
    const auto target = head.get_target();
    auto outcome = oauth::read_callback(target.value_or(""), start->state);
    // A request without a usable target, or one that read_callback ignores, gets the not-found
    // page, and the listener keeps waiting for the real redirect.
    if (!target || outcome.kind == oauth::CallbackOutcome::Kind::ignored) {
      co_await answer(served, oauth::CallbackPage::not_found);
      listener->current.reset();
      continue;
    }
    if (outcome.kind == oauth::CallbackOutcome::Kind::error) {
      co_await answer(served, oauth::CallbackPage::service_refused);
      co_return studio_connections::detailed_failure(oauth::kRefused, outcome.text);
    }
    auto exchanging = exchange_code(*start, token_url, client, blocking, std::move(outcome.text), stop);
    auto record = co_await std::move(exchanging);
    // The page is sent only after the exchange, so it shows whether the token request gave a
    // record, not merely that a code arrived.
    co_await answer(served, record ? oauth::CallbackPage::connected : oauth::CallbackPage::failed);
    co_return record;
  }
}

namespace {

async::Task<void> run_listener_task(std::shared_ptr<OauthListener> listener,
                                    std::shared_ptr<const studio_oauth::AuthorizationStart> start,
                                    std::string token_url, std::shared_ptr<const studio_connections::HttpClient> client,
                                    async::Executor blocking, async::CancellationToken cancel,
                                    std::shared_ptr<AuthorizationOutcome> outcome,
                                    std::shared_ptr<const async::Clock> clock) {
  // The deadline cancels only this child, which leaves `cancel` untouched and lets the checks at
  // the end tell a timeout from a cancelled sign-in.
  const auto stop = cancel.child();
  const auto late = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = clock->schedule(async::after(clock->now(), kOauthWaitLimit), [stop, late] {
    // Set before the cancel, so a serving loop woken by it can't finish while the flag still reads
    // false.
    late->store(true);
    stop.cancel();
  });
  auto serving = serve_oauth_callback(listener, std::move(start), std::move(token_url), std::move(client),
                                      std::move(blocking), stop);
  auto served = co_await std::move(serving);
  deadline->cancel();
  // The port is given up before the outcome is sent, so whoever receives it finds the port free of
  // this listener.
  listener->close();
  // Cancellation is looked at first and wins over the deadline, and both win over what was served:
  // a record that arrived along with a cancel is dropped.
  if (cancel.is_cancelled()) {
    outcome->send(Error::coded("studio_oauth_cancelled"));
  } else if (late->load()) {
    outcome->send(Error::coded("studio_oauth_timeout"));
  } else {
    outcome->send(std::move(served));
  }
}

}  // namespace

void start_oauth_listener_task(std::shared_ptr<OauthListener> listener,
                               std::shared_ptr<const studio_oauth::AuthorizationStart> start, std::string token_url,
                               std::shared_ptr<const studio_connections::HttpClient> client, async::Executor blocking,
                               async::CancellationToken cancel, std::shared_ptr<AuthorizationOutcome> outcome,
                               std::shared_ptr<const async::Clock> clock) {
  // Copied out first because the next call moves `listener`, and the order in which arguments are
  // evaluated is not fixed; reading the strand there could go through an emptied pointer.
  const async::Executor strand = listener->strand;
  async::spawn(strand, run_listener_task(std::move(listener), std::move(start), std::move(token_url),
                                         std::move(client), std::move(blocking), std::move(cancel), std::move(outcome),
                                         std::move(clock)));
}

}  // namespace kovra::runtime::studios
