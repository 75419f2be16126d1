// `remote.link`: the checks of the relay endpoint, the socket address and the device identity, in
// the order whose first failure is the answer, and the replacement of the stored link and key.

#include "kovra/base/unicode.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/remote_relay/device_key.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::runtime::remote_host {
namespace {

namespace web = tools_common::web;

constexpr std::string_view kLinkInvalid = "remote_link_invalid";
constexpr std::size_t kNameScalars = 100;

// The endpoint is main's loopback address only, with an explicit port and nothing under "/": the
// bearer token must never leave this machine.
Result<web::Url> check_endpoint(std::string_view text) {
  auto url = web::parse(text);
  if (!url) return std::move(url).error();
  if (url->scheme != "http" || !url->host) return Error::coded(kLinkInvalid);
  if (*url->host != "127.0.0.1" || !url->port) return Error::coded(kLinkInvalid);
  if (url->path != "/") return Error::coded(kLinkInvalid);
  return url;
}

// A TLS socket may go anywhere; a plain one only to this machine.
Result<void> check_socket_url(std::string_view text) {
  auto url = web::parse(text);
  if (!url) return std::move(url).error();
  if (url->scheme == "wss") return Result<void>();
  if (url->scheme == "ws" && url->host && (*url->host == "127.0.0.1" || *url->host == "localhost")) {
    return Result<void>();
  }
  return Error::coded(kLinkInvalid);
}

std::string first_scalars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, unicode::prefix_bytes(text, count)));
}

}  // namespace

Result<void> RemoteHost::link(host_contract::RemoteLink params) {
  auto endpoint = check_endpoint(params.endpoint);
  if (!endpoint) return std::move(endpoint).error();
  if (auto socket = check_socket_url(params.socket_url); !socket) return socket;
  auto read = remote_relay::DeviceKey::read(params.identity.id, params.identity.private_key.view(),
                                            params.identity.public_key);
  // The key text is wiped now on every path; the key pair holds the only copy left.
  params.identity.private_key.clear();
  if (!read) return std::move(read).error();
  if (!remote_relay::is_remote_id(params.identity.id)) return Error::coded(remote_relay::kIdentifierInvalid);
  auto key = std::make_shared<const remote_relay::DeviceKey>(std::move(*read));
  replace_identity(std::move(key));
  auto stored = std::make_shared<StoredLink>();
  stored->host = *endpoint->host;
  stored->port = *endpoint->port;
  stored->origin = "http://" + stored->host + ":" + std::to_string(stored->port);
  stored->token = std::move(params.token);
  stored->socket_url = std::move(params.socket_url);
  stored->base = std::move(params.base);
  stored->name = first_scalars(params.name, kNameScalars);
  stored->platform = std::move(params.platform);
  std::lock_guard guard(link_lock_);
  link_ = std::move(stored);
  return Result<void>();
}

void RemoteHost::replace_identity(std::shared_ptr<const remote_relay::DeviceKey> key) {
  // One hold for the comparison and the replacement, so a registration ending meanwhile can never
  // mark the new key as registered on the old key's account.
  std::lock_guard guard(identity_lock_);
  if (!identity_ || identity_->device_id() != key->device_id() || identity_->public_key() != key->public_key()) {
    registered.store(false);
  }
  identity_ = std::move(key);
}

void RemoteHost::mark_registered(const std::shared_ptr<const remote_relay::DeviceKey>& key) {
  set_registered_if_stored(*key, true);
}

void RemoteHost::forget_registration(const std::shared_ptr<const remote_relay::DeviceKey>& key) {
  set_registered_if_stored(*key, false);
}

void RemoteHost::set_registered_if_stored(const remote_relay::DeviceKey& key, bool value) {
  std::lock_guard guard(identity_lock_);
  if (identity_ && identity_->device_id() == key.device_id() && identity_->public_key() == key.public_key()) {
    registered.store(value);
  }
}

void RemoteHost::forget_identity() {
  std::lock_guard guard(identity_lock_);
  registered.store(false);
  identity_.reset();
}

Result<std::string> RemoteHost::device_id() const {
  auto key = identity();
  if (!key) return std::move(key).error();
  return (*key)->device_id();
}

}  // namespace kovra::runtime::remote_host
