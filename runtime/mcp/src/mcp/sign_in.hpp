#pragma once
// A sign-in running in the background: the loopback listener the browser is sent back to, and the
// task that waits for the callback under its token and a 180-second deadline, then tells the app
// with a `mcp_auth_complete` line.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/result.hpp"
#include "oauth_callback.hpp"

namespace kovra::runtime::mcp {

struct CallbackListener {
  std::shared_ptr<Listener> listener;
  std::string redirect_uri;  // http://127.0.0.1:{port}/callback
  async::Executor strand;    // the listener's, where the wait runs and the listener is closed
};

// Binds 127.0.0.1 with a port the system picks. Fails with the system's message.
Result<CallbackListener> open_callback_listener(const async::Executor& executor);

// Starts the sign-in task, detached; it owns the listener and the client until it ends, at the
// latest `limit` after it first runs.
void start_sign_in(std::string connection_id, CallbackListener callback,
                   std::shared_ptr<tools_mcp::oauth::AuthorizationClient> client, async::CancellationToken token,
                   std::chrono::milliseconds limit);

}  // namespace kovra::runtime::mcp
