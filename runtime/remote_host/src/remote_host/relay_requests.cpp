// The one road of relay requests: checks, registration, the stored link, signing, the exchange.

#include "kovra/runtime/remote_host/relay_requests.hpp"

#include <chrono>

#include "kovra/base/base64.hpp"
#include "kovra/remote_relay/relay_http.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

using remote_relay::RelayFailure;
using remote_relay::RelayReply;
using remote_relay::RelayResult;

remote_relay::SignedRequest relay_request(std::string method, std::string path, bool sign,
                                          std::optional<json::Value> body) {
  remote_relay::SignedRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  if (body) request.body = std::move(*body);
  request.sign = sign;
  return request;
}

async::Task<RelayResult<RelayReply>> send(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request) {
  // The path is checked before anything else, so a path that would leave "/remote" never meets the
  // bearer token, not even through registration.
  if (auto path = remote_relay::check_path(request.path); !path) co_return RelayFailure::plain(path.error());
  if (auto method = remote_relay::check_method(request.method); !method) co_return RelayFailure::plain(method.error());
  if (request.sign) {
    if (auto refused = co_await register_device(host)) co_return std::move(*refused);
  }
  auto link = host->current_link();
  if (!link) co_return RelayFailure::plain(std::move(link).error());
  std::shared_ptr<const remote_relay::DeviceKey> key;
  if (request.sign) {
    auto stored = host->identity();
    if (!stored) co_return RelayFailure::plain(std::move(stored).error());
    key = *stored;
  }
  auto prepared = remote_relay::prepare_request(request, (*link)->token.view(), key.get(),
                                                std::chrono::system_clock::now());
  if (!prepared) co_return RelayFailure::plain(std::move(prepared).error());
  remote_relay::RelayEndpoint endpoint{(*link)->host, (*link)->port};
  auto sending = remote_relay::send_request(std::move(endpoint), std::move(*prepared));
  auto sent = co_await std::move(sending);
  // The relay forgot this device (its registration was deleted there): the next signed request
  // registers the key again instead of being refused for good.
  if (!sent && sent.failure().device_unknown && key) host->forget_registration(key);
  co_return sent;
}

namespace {

Result<json::Value> reply_value(RelayResult<RelayReply> reply) {
  if (!reply) return reply.error();
  if (auto* bytes = std::get_if<remote_relay::Bytes>(&reply.value())) {
    json::Object wrapped;
    wrapped["data"] = base64::encode(bytes->data);
    return json::Value(std::move(wrapped));
  }
  return std::get<json::Value>(std::move(reply).value());
}

}  // namespace

async::Task<Result<json::Value>> request(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request) {
  auto sending = send(std::move(host), std::move(request));
  co_return reply_value(co_await std::move(sending));
}

async::Task<Result<json::Value>> request_rejoining(std::shared_ptr<RemoteHost> host,
                                                   remote_relay::SignedRequest request) {
  auto first = send(host, request);
  auto reply = co_await std::move(first);
  if (!reply && reply.failure().device_unknown) {
    // Once per such answer: the retry registers first, and its own refusal is the answer.
    auto again = send(std::move(host), std::move(request));
    co_return reply_value(co_await std::move(again));
  }
  co_return reply_value(std::move(reply));
}

}  // namespace kovra::runtime::remote_host
