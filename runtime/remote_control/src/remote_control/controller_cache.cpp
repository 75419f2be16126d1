// The controller's read path and the remote cache. The relay always answers first; the cache is
// consulted only when the relay could not be reached or failed on its side, so a kept reply never
// stands in for a newer one the relay would give. An invalidation raises the epoch before it
// deletes, and a read compares the epoch before it stores, so a reply racing an invalidation (or
// `remote.host.close`) is dropped instead of bringing stale rows back.

#include "kovra/runtime/remote_control/controller_cache.hpp"

#include <utility>

#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/remote_cache.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_control {
namespace cache_detail {

constexpr std::string_view kProfileChanged = "remote_profile_changed";
constexpr std::string_view kUnavailable = "remote_unavailable";
constexpr std::string_view kUnreachable = "remote_unreachable";

// One job on the state database; "remote_unavailable" once the runtime service is gone.
template <class T, class F>
async::Task<Result<T>> cache_job(const std::shared_ptr<remote_host::RemoteHost>& host, store::JobKind kind, F work) {
  auto services = host->services();
  if (!services || !services->store) co_return Error::coded(kUnavailable);
  auto running = store::run_job(services::store_jobs(*services), kind, std::move(work));
  co_return co_await std::move(running);
}

json::Value reply_json(remote_relay::RelayReply reply) {
  if (auto* bytes = std::get_if<remote_relay::Bytes>(&reply)) {
    json::Object wrapped;
    wrapped["data"] = base64::encode(bytes->data);
    return wrapped;
  }
  return std::get<json::Value>(std::move(reply));
}

// A kept reply is served marked: devices offline, a conversation with the time it was kept.
json::Value marked(json::Value value, std::string_view path, const std::string& at) {
  if (!value.is_object()) return value;
  auto& object = value.as_object();
  if (path == "/devices") {
    if (auto* devices = object.if_contains("devices"); devices != nullptr && devices->is_array()) {
      for (auto& device : devices->as_array()) {
        if (device.is_object()) device.as_object()["online"] = false;
      }
    }
  }
  if (path.find("/conversations/") != std::string_view::npos) object["cached_at"] = at;
  return value;
}

async::Task<Result<json::Value>> stored_reply(std::shared_ptr<remote_host::RemoteHost> host, std::string key,
                                              std::string path, remote_relay::RelayFailure failure) {
  auto reading = cache_job<std::optional<store::remote::CachedRow>>(
      host, store::JobKind::read,
      [key](store::Store::Locked& db) { return store::remote::read_cached(db.connection(), key, "read"); });
  auto row = co_await std::move(reading);
  if (!row) co_return std::move(row).error();
  if (!*row) co_return std::move(failure.error);
  auto parsed = json::parse((*row)->value);
  if (!parsed) co_return std::move(parsed).error();
  co_return marked(std::move(*parsed), path, (*row)->at);
}

}  // namespace cache_detail

std::string read_key(std::string_view base, std::string_view path) {
  std::string text(base);
  text += path;
  return sha256_hex(text);
}

std::uint64_t cache_epoch(const remote_host::RemoteHost& host) {
  std::lock_guard guard(host.controller_lock);
  return host.controller.cache_epoch;
}

bool may_store(const remote_host::RemoteHost& host, std::uint64_t epoch) {
  return !host.is_closed() && cache_epoch(host) == epoch;
}

bool resets_cache(const remote_relay::RelayFailure& failure) {
  if (failure.status && *failure.status >= 400 && *failure.status <= 499) return true;
  return failure.code() == cache_detail::kProfileChanged;
}

bool allows_cached_answer(const remote_relay::RelayFailure& failure) {
  if (failure.status) return *failure.status >= 500;
  return failure.code() == cache_detail::kUnreachable;
}

async::Task<Result<json::Value>> cached_get(std::shared_ptr<remote_host::RemoteHost> host, std::string path) {
  using namespace cache_detail;
  auto base = host->link_base();
  if (!base) co_return std::move(base).error();
  std::string key = read_key(*base, path);
  const std::uint64_t epoch = cache_epoch(*host);
  auto sending = send(host, remote_host::relay_request("GET", path, true));
  auto reply = co_await std::move(sending);
  if (reply) {
    json::Value value = reply_json(std::move(reply).value());
    if (!may_store(*host, epoch)) co_return Error::coded(kProfileChanged);
    auto storing = store_cached(host, std::move(key), "read", std::move(value));
    co_return co_await std::move(storing);
  }
  remote_relay::RelayFailure failure = std::move(reply).failure();
  if (resets_cache(failure)) {
    co_await invalidate_cache(host);
    co_return std::move(failure.error);
  }
  if (!allows_cached_answer(failure) || host->is_closed()) co_return std::move(failure.error);
  auto serving = stored_reply(host, std::move(key), std::move(path), std::move(failure));
  co_return co_await std::move(serving);
}

async::Task<void> invalidate_cache(std::shared_ptr<remote_host::RemoteHost> host) {
  {
    std::lock_guard guard(host->controller_lock);
    ++host->controller.cache_epoch;
  }
  auto clearing = cache_detail::cache_job<void>(host, store::JobKind::transaction, [](store::Store::Locked& db) {
    return store::remote::clear_cache_rows(db.connection());
  });
  (void)co_await std::move(clearing);
}

async::Task<Result<json::Value>> store_cached(std::shared_ptr<remote_host::RemoteHost> host, std::string key,
                                              std::string kind, json::Value value) {
  auto writing = cache_detail::cache_job<json::Value>(
      host, store::JobKind::transaction,
      [key = std::move(key), kind = std::move(kind),
       value = std::move(value)](store::Store::Locked& db) mutable -> Result<json::Value> {
        KOVRA_TRY_VOID(store::remote::write_cached(db.connection(), key, kind, value));
        return std::move(value);
      });
  co_return co_await std::move(writing);
}

async::Task<Result<std::optional<json::Value>>> read_cached_resource(std::shared_ptr<remote_host::RemoteHost> host,
                                                                     std::string key) {
  auto reading = cache_detail::cache_job<std::optional<store::remote::CachedRow>>(
      host, store::JobKind::read,
      [key = std::move(key)](store::Store::Locked& db) {
        return store::remote::read_cached(db.connection(), key, "resource");
      });
  auto row = co_await std::move(reading);
  if (!row) co_return std::move(row).error();
  if (!*row) co_return std::optional<json::Value>();
  auto parsed = json::parse((*row)->value);
  if (!parsed) co_return std::move(parsed).error();
  co_return std::optional<json::Value>(std::move(*parsed));
}

}  // namespace kovra::runtime::remote_control
