#pragma once
// One MCP client session: JSON-RPC 2.0 request correlation over a transport, the handshake, the
// answers to what the server asks (through the connection's `ClientEvents`) and the end of the
// connection. Requests may run concurrently from any task; responses are matched by id.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/client_events.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::tools_mcp {

// The protocol versions this client speaks; the first is offered.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

// How a request ended.
struct Response {
  enum class Kind { result, rpc_error, timeout, closed, cancelled };
  Kind kind = Kind::closed;
  json::Value result;       // kind result
  std::int64_t code = 0;    // kind rpc_error
  std::string message;      // kind rpc_error
  // Kind closed: the server read none of the request before the connection ended, so it never ran.
  bool unread = false;
  // An HTTP status the transport met (401/403 stay readable for the connection's error mapping).
  std::optional<int> http_status;
};

// `failure` with the HTTP status the transport met among its params ("http_status"), where the
// connection reads whether the server asks for a sign-in; unchanged without one.
Error with_http_status(Error failure, std::optional<int> status);

// A request handed to the client: its id and the progress token it carries.
struct RequestHandle {
  std::int64_t id = 0;
  json::Value progress_token;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts delivering the transport's messages to the new session.
  static std::shared_ptr<Session> start(std::unique_ptr<Transport> transport, ClientEvents events,
                                        std::shared_ptr<const async::Clock> clock);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // initialize, then notifications/initialized. Fails with the response's failure.
  async::Task<Result<void>> handshake(async::CancellationToken token);

  // Hands a request to the transport; `meta` members go into params._meta beside the progress
  // token when one is asked for.
  Result<RequestHandle> send_request(std::string method, std::optional<json::Object> params, json::Object meta,
                                     bool progress);
  // Awaits a handed request's response. On the time-out the server is told with
  // notifications/cancelled ("request timeout"); on cancellation nothing is sent here.
  async::Task<Response> await_response(RequestHandle handle, std::chrono::milliseconds timeout,
                                       async::CancellationToken token);
  // send_request then await_response.
  async::Task<Response> request(std::string method, std::optional<json::Object> params,
                                std::chrono::milliseconds timeout, async::CancellationToken token);
  Result<void> notify(std::string method, json::Object params);

  // Ends the connection (a stdio server is killed); pending requests end as closed.
  void cancel();
  // Calls `callback` once when the connection ends, however it ends, on the thread that ends it
  // (the transport's own, or one closing the session under its owner's lock): it must neither
  // block nor take a lock. A session that has ended already calls it at once.
  void when_ended(std::function<void()> callback);
  bool closed() const { return closed_.load(); }
  // Returns once the connection has ended, or after `limit`.
  async::Task<void> await_end(std::chrono::milliseconds limit);
  const ClientEvents& events() const { return events_; }
  const std::string& protocol_version() const { return protocol_version_; }

 private:
  struct Slot {
    SendMark sent_at = 0;
    std::mutex lock;
    std::optional<json::Value> message;
    bool closed = false;
    async::detail::Event ready;
  };

  Session(std::unique_ptr<Transport> transport, ClientEvents events, std::shared_ptr<const async::Clock> clock);
  void on_message(json::Value message);
  void on_ended();
  void answer(const json::Value& id, const std::string& method, const json::Value& params);
  void send_answer(const json::Value& id, ServerAnswer answered);
  // A `notifications/cancelled` of the server for one of its own requests.
  void cancel_serving(const json::Value& params);
  std::shared_ptr<Slot> take_slot(std::int64_t id);

  std::unique_ptr<Transport> transport_;
  ClientEvents events_;
  std::shared_ptr<const async::Clock> clock_;
  std::mutex lock_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  // The server's requests still being answered, by their id as JSON text.
  std::map<std::string, async::CancellationToken> serving_;
  std::vector<std::function<void()>> on_end_;
  std::atomic<bool> closed_{false};
  async::detail::Event ended_;
  std::string protocol_version_;
};

}  // namespace kovra::tools_mcp
