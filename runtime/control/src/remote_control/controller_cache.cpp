// The controller's read path and the remote cache (not built yet: every call refuses).

#include "kovra/runtime/remote_control/controller_cache.hpp"

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host::control {

// Builds the key as the SHA-256 hex of base and path joined, so it has a fixed length and the same
// path under another base gets another key.
std::string read_key(std::string_view base, std::string_view path) {
  std::string text(base);
  text += path;
  return sha256_hex(text);
}

async::Task<Result<json::Value>> cached_get(std::shared_ptr<RemoteHost>, std::string) {
  co_return Error::coded("feature_unavailable");
}

// Unlike the calls around it, this one completes without an error and changes nothing.
async::Task<void> invalidate_cache(std::shared_ptr<RemoteHost>) { co_return; }

// Takes the lock that guards the controller state; the number is a snapshot and may be out of date
// once returned.
std::uint64_t cache_epoch(const RemoteHost& host) {
  std::lock_guard guard(host.controller_lock);
  return host.controller.cache_epoch;
}

// False for every epoch, so a caller that asks first never goes on to store.
bool may_store(const RemoteHost&, std::uint64_t) { return false; }

bool resets_cache(const remote_relay::RelayFailure&) { return false; }

bool allows_cached_answer(const remote_relay::RelayFailure&) { return false; }

async::Task<Result<void>> store_cached(std::shared_ptr<RemoteHost>, std::string, std::string, json::Value) {
  co_return Error::coded("feature_unavailable");
}

async::Task<Result<std::optional<json::Value>>> read_cached_resource(std::shared_ptr<RemoteHost>, std::string) {
  co_return Error::coded("feature_unavailable");
}

}  // namespace kovra::runtime::remote_host::control
