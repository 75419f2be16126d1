#pragma once
// The controller's read path: every GET this device sends about the account's other hosts goes to
// the relay first; a reply is kept in the remote cache, and only when the relay cannot be reached
// or fails on its side is the last kept reply served instead, marked so the app can tell it is old.
// The cache epoch lets an invalidation win over a read still under way: a reply is stored only when
// the epoch did not move while it was fetched.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/remote_relay/signed_request.hpp"

namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::remote_control {

// The cache key of a read: SHA-256 of the link's base followed by the relay path, lower-case hex.
std::string read_key(std::string_view base, std::string_view path);

// A GET of `path` (beginning with "/") through the relay, falling back to the kept reply.
async::Task<Result<json::Value>> cached_get(std::shared_ptr<remote_host::RemoteHost> host, std::string path);

// Raises the epoch, then deletes every row of the cache; never fails (a database error is dropped).
async::Task<void> invalidate_cache(std::shared_ptr<remote_host::RemoteHost> host);

// The value of `cache_epoch` now.
std::uint64_t cache_epoch(const remote_host::RemoteHost& host);
// Whether the epoch is still `epoch` and the link was not closed meanwhile.
bool may_store(const remote_host::RemoteHost& host, std::uint64_t epoch);

// A 4xx reply, or the text "remote_profile_changed": the cache can no longer be trusted.
bool resets_cache(const remote_relay::RelayFailure& failure);
// "remote_unreachable", or a reply of status 500 or more: a kept reply may answer instead.
bool allows_cached_answer(const remote_relay::RelayFailure& failure);

// Writes `value` under `key` with its kind ("read" or "resource") and trims the cache, in one store
// job, then hands the value back: the job owns it meanwhile, and a large one is never copied.
// "remote_unavailable" when the runtime service is gone.
async::Task<Result<json::Value>> store_cached(std::shared_ptr<remote_host::RemoteHost> host, std::string key,
                                              std::string kind, json::Value value);
// The kept value of a resource key, parsed; none when there is no row.
async::Task<Result<std::optional<json::Value>>> read_cached_resource(std::shared_ptr<remote_host::RemoteHost> host,
                                                                     std::string key);

}  // namespace kovra::runtime::remote_control
