// JSON-RPC correlation, the handshake and the answers to the server's own requests.

#include "kovra/tools_mcp/session.hpp"

#include <algorithm>
#include <thread>

namespace kovra::tools_mcp {
namespace {

constexpr std::string_view kClientName = "kovra-agent-runtime";
constexpr std::string_view kClientVersion = "1.0.0";
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

std::optional<std::int64_t> response_id(const json::Value& id) {
  if (id.is_int64()) return id.as_int64();
  if (id.is_uint64() && id.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(id.as_uint64());
  }
  return std::nullopt;
}

// Set while a transport thread delivers to a session.
thread_local bool on_transport_thread = false;

}  // namespace

Error with_http_status(Error failure, std::optional<int> status) {
  if (!status) return failure;
  return Error::coded(Error::Code::read(failure.code), failure.message, json::Object{{"http_status", *status}});
}

Session::Session(std::unique_ptr<Transport> transport, ClientEvents events, std::shared_ptr<const async::Clock> clock)
    : transport_(std::move(transport)), events_(std::move(events)), clock_(std::move(clock)) {}

Session::~Session() {
  cancel();
  // The last holder may let go inside a delivery, on the transport's own thread: a transport
  // cannot end itself there (it joins that thread), so it is ended from a thread of its own.
  if (on_transport_thread) {
    std::thread([transport = std::move(transport_)]() mutable { transport.reset(); }).detach();
    return;
  }
  transport_.reset();
}

std::shared_ptr<Session> Session::start(std::unique_ptr<Transport> transport, ClientEvents events,
                                        std::shared_ptr<const async::Clock> clock) {
  auto session = std::shared_ptr<Session>(new Session(std::move(transport), std::move(events), std::move(clock)));
  std::weak_ptr<Session> weak = session;
  TransportCallbacks callbacks;
  callbacks.message = [weak](json::Value message) {
    on_transport_thread = true;
    if (auto alive = weak.lock()) alive->on_message(std::move(message));
    on_transport_thread = false;
  };
  callbacks.ended = [weak] {
    on_transport_thread = true;
    if (auto alive = weak.lock()) alive->on_ended();
    on_transport_thread = false;
  };
  session->transport_->start(std::move(callbacks));
  return session;
}

void Session::on_message(json::Value message) {
  auto* object = message.if_object();
  if (object == nullptr) return;
  const auto* method = object->if_contains("method");
  const auto* id = object->if_contains("id");
  const json::Value* params = object->if_contains("params");
  static const json::Value kNoParams = json::Object{};
  if (method != nullptr && method->is_string()) {
    std::string name(method->as_string());
    if (id != nullptr && !id->is_null()) {
      answer(*id, name, params != nullptr ? *params : kNoParams);
    } else if (name == "notifications/cancelled") {
      cancel_serving(params != nullptr ? *params : kNoParams);
    } else {
      events_.route_notification(name, params != nullptr ? *params : kNoParams);
    }
    return;
  }
  if (id == nullptr) return;
  auto number = response_id(*id);
  if (!number) return;
  // The slot stays filed until its waiter takes it: a response may come before anyone waits.
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(*number);
    if (it != pending_.end()) slot = it->second;
  }
  if (!slot) return;
  {
    std::lock_guard guard(slot->lock);
    slot->message = std::move(message);
  }
  slot->ready.set();
}

void Session::answer(const json::Value& id, const std::string& method, const json::Value& params) {
  const std::string key = json::to_string(id);
  async::CancellationToken cancel;
  {
    std::lock_guard guard(lock_);
    serving_.insert_or_assign(key, cancel);
  }
  std::weak_ptr<Session> weak = weak_from_this();
  events_.answer(method, params, cancel, [weak, id, key, cancel](ServerAnswer answered) {
    auto alive = weak.lock();
    if (!alive) return;
    {
      std::lock_guard guard(alive->lock_);
      auto it = alive->serving_.find(key);
      if (it != alive->serving_.end() && it->second == cancel) alive->serving_.erase(it);
    }
    if (cancel.is_cancelled()) return;
    alive->send_answer(id, std::move(answered));
  });
}

void Session::cancel_serving(const json::Value& params) {
  const auto* object = params.if_object();
  const auto* request = object != nullptr ? object->if_contains("requestId") : nullptr;
  if (request == nullptr) return;
  std::optional<async::CancellationToken> cancel;
  {
    std::lock_guard guard(lock_);
    auto it = serving_.find(json::to_string(*request));
    if (it == serving_.end()) return;
    cancel = it->second;
    serving_.erase(it);
  }
  cancel->cancel();
}

void Session::send_answer(const json::Value& id, ServerAnswer answered) {
  json::Object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  if (auto* result = std::get_if<json::Value>(&answered)) {
    reply["result"] = std::move(*result);
  } else {
    const auto& error = std::get<RpcError>(answered);
    json::Object body;
    body["code"] = error.code;
    body["message"] = error.message;
    reply["error"] = std::move(body);
  }
  (void)transport_->send(reply);
}

void Session::on_ended() {
  closed_.store(true);
  std::map<std::int64_t, std::shared_ptr<Slot>> pending;
  std::map<std::string, async::CancellationToken> serving;
  std::vector<std::function<void()>> on_end;
  {
    std::lock_guard guard(lock_);
    pending = pending_;
    serving.swap(serving_);
    on_end.swap(on_end_);
  }
  // The owner hears of the end before any waiting request does, so whoever a closed request
  // answers finds the end already reported.
  for (auto& callback : on_end) callback();
  for (auto& [key, cancel] : serving) cancel.cancel();
  for (auto& [id, slot] : pending) {
    {
      std::lock_guard guard(slot->lock);
      slot->closed = true;
    }
    slot->ready.set();
  }
  ended_.set();
}

async::Task<void> Session::await_end(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  async::detail::SleepSource elapsed(*clock_, async::after(clock_->now(), limit));
  async::detail::Wait wait;
  wait.arm(ended_);
  wait.arm(elapsed);
  co_await wait.fired();
}

void Session::cancel() {
  transport_->close();
  on_ended();
}

void Session::when_ended(std::function<void()> callback) {
  {
    std::lock_guard guard(lock_);
    if (!closed_.load()) {
      on_end_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::shared_ptr<Session::Slot> Session::take_slot(std::int64_t id) {
  std::lock_guard guard(lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

Result<RequestHandle> Session::send_request(std::string method, std::optional<json::Object> params, json::Object meta,
                                            bool progress) {
  if (closed_.load()) return not_sent("connection closed");
  RequestHandle handle;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard guard(lock_);
    handle.id = next_id_++;
    pending_.emplace(handle.id, slot);
  }
  if (progress) {
    handle.progress_token = handle.id;
    meta["progressToken"] = handle.id;
  }
  json::Object request;
  request["jsonrpc"] = "2.0";
  request["id"] = handle.id;
  request["method"] = method;
  if (!meta.empty()) {
    if (!params) params = json::Object{};
    (*params)["_meta"] = std::move(meta);
  }
  if (params) request["params"] = std::move(*params);
  auto sent = transport_->send(request);
  if (!sent) {
    take_slot(handle.id);
    return std::move(sent).error();
  }
  slot->sent_at = *sent;
  if (closed_.load()) {
    take_slot(handle.id);
    // The end came during the send: a server that read none of it never saw the request.
    if (transport_->unread_since(*sent)) return not_sent("connection closed");
    return Error::coded("mcp_closed", "connection closed");
  }
  return handle;
}


async::Task<Response> Session::await_response(RequestHandle handle, std::chrono::milliseconds timeout,
                                              async::CancellationToken token) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(handle.id);
    if (it != pending_.end()) slot = it->second;
  }
  auto self = shared_from_this();
  Response out;
  if (!slot) co_return out;  // never handed over, or already awaited
  const auto deadline = async::after(clock_->now(), timeout);
  {
    async::detail::TokenSource cancelled(token);
    async::detail::SleepSource elapsed(*clock_, deadline);
    async::detail::Wait wait;
    wait.arm(cancelled);
    wait.arm(slot->ready);
    wait.arm(elapsed);
    co_await wait.fired();
  }
  take_slot(handle.id);
  if (token.is_cancelled()) {
    out.kind = Response::Kind::cancelled;
    co_return out;
  }
  std::optional<json::Value> message;
  bool closed = false;
  {
    std::lock_guard guard(slot->lock);
    message = std::move(slot->message);
    closed = slot->closed;
  }
  if (!message && !closed) {
    json::Object params;
    params["requestId"] = handle.id;
    params["reason"] = "request timeout";
    (void)notify("notifications/cancelled", std::move(params));
    out.kind = Response::Kind::timeout;
    co_return out;
  }
  if (!message) {
    out.unread = transport_->unread_since(slot->sent_at);
    co_return out;
  }
  auto& object = message->as_object();
  if (const auto* error = object.if_contains("error"); error != nullptr) {
    out.kind = Response::Kind::rpc_error;
    const auto* body = error->if_object();
    const auto* code = body != nullptr ? body->if_contains("code") : nullptr;
    const auto* text = body != nullptr ? body->if_contains("message") : nullptr;
    const auto* data = body != nullptr ? body->if_contains("data") : nullptr;
    const auto* status = data != nullptr && data->is_object() ? data->as_object().if_contains("http_status") : nullptr;
    if (code != nullptr && code->is_int64()) out.code = code->as_int64();
    if (text != nullptr && text->is_string()) out.message = std::string(text->as_string());
    if (status != nullptr && status->is_int64()) out.http_status = static_cast<int>(status->as_int64());
    co_return out;
  }
  out.kind = Response::Kind::result;
  if (const auto* result = object.if_contains("result"); result != nullptr) out.result = *result;
  co_return out;
}

async::Task<Response> Session::request(std::string method, std::optional<json::Object> params,
                                       std::chrono::milliseconds timeout, async::CancellationToken token) {
  auto handle = send_request(std::move(method), std::move(params), json::Object{}, false);
  if (!handle) co_return Response{};
  auto waiting = await_response(*handle, timeout, std::move(token));
  co_return co_await std::move(waiting);
}

Result<void> Session::notify(std::string method, json::Object params) {
  json::Object message;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (!params.empty()) message["params"] = std::move(params);
  KOVRA_TRY_VOID(transport_->send(message));
  return ok();
}

async::Task<Result<void>> Session::handshake(async::CancellationToken token) {
  json::Object info;
  info["name"] = kClientName;
  info["version"] = kClientVersion;
  json::Object params;
  params["protocolVersion"] = kProtocolVersions.front();
  params["capabilities"] = json::Object{};
  params["clientInfo"] = std::move(info);
  auto asking = request("initialize", std::move(params), kHandshakeTimeout, std::move(token));
  auto response = co_await std::move(asking);
  if (response.kind != Response::Kind::result) {
    co_return with_http_status(Error::coded("mcp_handshake", "initialize failed"), response.http_status);
  }
  const auto* result = response.result.if_object();
  const auto* version = result != nullptr ? result->if_contains("protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string()) {
    co_return Error::coded("mcp_handshake", "initialize answer not readable");
  }
  const std::string_view chosen = version->as_string();
  if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), chosen) == kProtocolVersions.end()) {
    co_return Error::coded("mcp_handshake", "protocol version not supported");
  }
  protocol_version_ = std::string(chosen);
  if (auto sent = notify("notifications/initialized", json::Object{}); !sent) co_return std::move(sent).error();
  co_return ok();
}

}  // namespace kovra::tools_mcp
