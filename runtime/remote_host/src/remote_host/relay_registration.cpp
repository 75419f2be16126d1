// Registration of the device key with the relay, and detachment. Both hold the registration lock
// across their relay requests; the registered flag is read without it first, so the common case
// (already registered) never waits.

#include "kovra/remote_relay/device_key.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

// A member of the challenge that is missing or no string counts as the empty text.
std::string challenge_text(const json::Value& reply, std::string_view name) {
  const auto* object = reply.if_object();
  if (object == nullptr) return {};
  const auto* member = object->if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

json::Object registration_body(const remote_relay::DeviceKey& key, const StoredLink& link,
                               const std::string& challenge_id, std::string signature) {
  json::Object body;
  body["id"] = key.device_id();
  body["challenge_id"] = challenge_id;
  body["public_key"] = key.public_key();
  body["signature"] = std::move(signature);
  body["name"] = link.name;
  body["platform"] = link.platform;
  return body;
}

}  // namespace

Result<std::string> sign(const RemoteHost& host, std::string_view bytes) {
  auto key = host.identity();
  if (!key) return std::move(key).error();
  return (*key)->sign(bytes);
}

async::Task<std::optional<remote_relay::RelayFailure>> register_device(std::shared_ptr<RemoteHost> host) {
  using remote_relay::RelayFailure;
  if (host->registered.load()) co_return std::nullopt;
  co_await host->registration_lock.lock();
  async::AsyncMutex::Guard held(&host->registration_lock);
  if (host->registered.load()) co_return std::nullopt;
  auto key = host->identity();
  if (!key) co_return RelayFailure::plain(std::move(key).error());
  auto link = host->current_link();
  if (!link) co_return RelayFailure::plain(std::move(link).error());
  auto asking = send(host, relay_request("POST", "/challenges", false, json::Value(json::Object{})));
  auto challenge = co_await std::move(asking);
  if (!challenge) co_return std::move(challenge).failure();
  const auto* reply = std::get_if<json::Value>(&challenge.value());
  const auto challenge_id = reply ? challenge_text(*reply, "id") : std::string();
  const auto nonce = reply ? challenge_text(*reply, "nonce") : std::string();
  auto signature = (*key)->sign(remote_relay::registration_text(challenge_id, nonce, (*key)->device_id(),
                                                                (*key)->public_key()));
  if (!signature) co_return RelayFailure::plain(std::move(signature).error());
  auto body = registration_body(**key, **link, challenge_id, std::move(*signature));
  auto posting = send(host, relay_request("POST", "/devices", false, json::Value(std::move(body))));
  auto posted = co_await std::move(posting);
  if (!posted) co_return std::move(posted).failure();
  // A link that replaced the key meanwhile keeps its own registration state.
  host->mark_registered(*key);
  co_return std::nullopt;
}

async::Task<Result<void>> detach(std::shared_ptr<RemoteHost> host) {
  co_await host->registration_lock.lock();
  async::AsyncMutex::Guard held(&host->registration_lock);
  if (!host->registered.load()) co_return Result<void>();
  auto device = host->device_id();
  if (!device) co_return std::move(device).error();
  auto deleting = request(host, relay_request("DELETE", "/devices/" + *device, true));
  auto deleted = co_await std::move(deleting);
  host->forget_identity();
  if (!deleted) co_return std::move(deleted).error();
  co_return Result<void>();
}

}  // namespace kovra::runtime::remote_host
