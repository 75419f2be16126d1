// The background sign-in task.

#include "sign_in.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::mcp {
namespace {

using boost::asio::ip::tcp;

// Runs one sign-in from waiting for the browser to reporting the outcome. open_callback_listener
// supplies the bound listener and redirect address, and start_sign_in spawns this task on the
// listener's strand. The task spawns callback_wait there too, then sleeps until the token is
// cancelled, the callback finishes or the deadline passes. Whichever comes first, it sets the stop
// flag, closes the listener and writes one completion line.
async::Task<void> sign_in_task(std::string id, CallbackListener callback,
                               std::shared_ptr<tools_mcp::oauth::AuthorizationClient> client,
                               async::CancellationToken token, std::chrono::milliseconds limit) {
  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  const auto deadline = async::after(clock->now(), limit);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto waiting =
      async::spawn(callback.strand, callback_wait(callback.listener, callback.redirect_uri, client, stopped));
  {
    async::detail::TokenSource cancelled(token);
    async::detail::SleepSource elapsed(*clock, deadline);
    async::detail::Wait wait;
    wait.arm(cancelled);
    wait.arm(waiting.source());
    wait.arm(elapsed);
    co_await wait.fired();
  }
  // Checked in this order: the token, the callback, the deadline.
  bool outcome = false;
  // A cancelled token gives false even if the callback has finished too, while a callback that
  // finished just as the deadline passed still counts.
  if (!token.is_cancelled() && waiting.finished()) {
    auto joined = co_await waiting.join();
    outcome = joined.ok() && joined.value().has_value();
  }
  // Set before the listener is closed, so a request already accepted sees the flag and is refused.
  // The close then makes a pending accept fail, which ends callback_wait.
  stopped->store(true);
  boost::asio::post(callback.strand, [listener = callback.listener] {
    boost::system::error_code ignored;
    listener->close(ignored);
  });
  json::Object complete;
  complete["connection_id"] = id;
  // The line carries only true or false; the reason for a failure is not part of it.
  complete["ok"] = outcome;
  json::Object line;
  line["mcp_auth_complete"] = std::move(complete);
  rpc::write_line(line);
}

}  // namespace

Result<CallbackListener> open_callback_listener(const async::Executor& executor) {
  CallbackListener out;
  out.strand = boost::asio::make_strand(executor);
  out.listener = std::make_shared<Listener>(out.strand);
  boost::system::error_code error;
  // Port 0 lets the system choose, so the real port is read back from the listener before the
  // redirect address is built.
  const tcp::endpoint loopback(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  out.listener->open(loopback.protocol(), error);
  // Each step runs only if the ones before it worked, so the first error is the one returned.
  if (!error) out.listener->bind(loopback, error);
  if (!error) out.listener->listen(boost::asio::socket_base::max_listen_connections, error);
  const auto bound = error ? tcp::endpoint() : out.listener->local_endpoint(error);
  if (error) return Error::coded("mcp", error.message());
  out.redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";
  return out;
}

void start_sign_in(std::string connection_id, CallbackListener callback,
                   std::shared_ptr<tools_mcp::oauth::AuthorizationClient> client, async::CancellationToken token,
                   std::chrono::milliseconds limit) {
  // Copied out first, because the spawn below moves callback and the order in which arguments are
  // evaluated is not fixed.
  auto executor = callback.strand;
  (void)async::spawn(executor, sign_in_task(std::move(connection_id), std::move(callback), std::move(client),
                                            std::move(token), limit));
}

}  // namespace kovra::runtime::mcp
