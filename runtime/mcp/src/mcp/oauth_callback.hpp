#pragma once
// The end of a sign-in: a small HTTP/1.1 server on a loopback listener that reads the browser's
// redirect to /callback, answers it with one of four fixed responses and, when the authorization
// response checks out, has the authorization client exchange the code for tokens (stored in the
// vault through the connection's credential store).

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/oauth.hpp"

namespace kovra::runtime::mcp {

using Listener = boost::asio::ip::tcp::acceptor;

inline constexpr std::size_t kCallbackHeadLimit = 16384;
inline constexpr auto kCallbackReadTimeout = std::chrono::seconds(10);

// Serves one connection at a time until a callback is exchanged (success), one carries `error`
// (mcp_oauth_declined) or the listener, the head's encoding or its target fails. `stopped`, once
// set, keeps a late callback from being exchanged.
async::Task<Result<void>> callback_wait(std::shared_ptr<Listener> listener, std::string redirect_uri,
                                        std::shared_ptr<tools_mcp::oauth::AuthorizationClient> client,
                                        std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace kovra::runtime::mcp
