#pragma once
// The loopback end of a Studio connection's sign-in: a listener on 127.0.0.1:47863 that serves the
// browser's redirect one connection at a time, exchanges the code at the token endpoint and ends
// with the token record or the error text of the sign-in; and the task that runs it against its
// cancellation and its 300-second deadline, handing the outcome over on the sign-in's channel.
//
// The listener and its sockets are touched only on the listener's own strand: a cancellation,
// which may come from any thread, is posted there and closes them, which ends any wait on them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/studios/authorization_outcome.hpp"
#include "kovra/studio_connections/http_client.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"

namespace kovra::runtime::studios {

inline constexpr int kOauthBindAttempts = 20;
inline constexpr std::chrono::milliseconds kOauthBindPause{100};
inline constexpr std::chrono::seconds kOauthWaitLimit{300};

struct OauthListener {
  explicit OauthListener(async::Executor executor) : strand(boost::asio::make_strand(executor)), acceptor(strand) {}
  // Closes the listener and the connection being served; on the strand only.
  void close();

  boost::asio::strand<async::Executor> strand;
  boost::asio::ip::tcp::acceptor acceptor;
  std::optional<boost::asio::ip::tcp::socket> current;
};

// The listener bound to 127.0.0.1:47863, trying 20 times 100 ms apart while another sign-in still
// holds the port; then "studio_oauth_port_busy".
async::Task<Result<std::shared_ptr<OauthListener>>> bind_oauth_listener(async::Executor executor,
                                                                         std::shared_ptr<const async::Clock> clock);

// Serves browser requests until one brings the sign-in's outcome: the token record, or
// "studio_oauth_refused: {error}", the token request's error, "studio_oauth_unreachable" when
// accepting fails. `stop` closes the listener and ends the wait.
async::Task<Result<json::Value>> serve_oauth_callback(std::shared_ptr<OauthListener> listener,
                                                      std::shared_ptr<const studio_oauth::AuthorizationStart> start,
                                                      std::string token_url,
                                                      std::shared_ptr<const studio_connections::HttpClient> client,
                                                      async::Executor blocking, async::CancellationToken stop);

// Starts the sign-in's task: serve_oauth_callback raced against `cancel` ("studio_oauth_cancelled")
// and 300 s on `clock` ("studio_oauth_timeout"); the outcome goes to `outcome` and the listener
// closes with the task.
void start_oauth_listener_task(std::shared_ptr<OauthListener> listener,
                               std::shared_ptr<const studio_oauth::AuthorizationStart> start, std::string token_url,
                               std::shared_ptr<const studio_connections::HttpClient> client, async::Executor blocking,
                               async::CancellationToken cancel, std::shared_ptr<AuthorizationOutcome> outcome,
                               std::shared_ptr<const async::Clock> clock);

}  // namespace kovra::runtime::studios
