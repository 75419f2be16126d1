// The process-wide capability cache and the execution snapshot.

#include "kovra/agent_model/hosted_cache.hpp"

#include <mutex>
#include <unordered_map>

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/hosted_config.hpp"
#include "kovra/agent_model/provider.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_model::hosted {

// Counts changes to the cache. ExecutionSnapshot::matches compares it with the snapshot's own
// number and takes the cache lock only when they differ.
std::atomic<std::uint64_t> CATALOG_GENERATION{0};

namespace {

struct Cached {
  Capability capability;
  CacheClock::time_point stored_at;
};

// Entries are read and written only with the mutex held, and capabilities are copied out, so no
// reference into the map outlives the lock.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, Cached> entries;
};

Cache& cache() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static Cache instance;
  return instance;
}

// A time before stored_at counts as age zero instead of a negative age. The comparison is strict,
// so an entry whose age equals kCapabilityLifetime has expired.
bool fresh(const Cached& c, CacheClock::time_point now) {
  const auto age = now < c.stored_at ? CacheClock::duration::zero() : now - c.stored_at;
  return age < kCapabilityLifetime;
}

// Accepts null and non-objects and answers null, which lets remember_catalog chain four lookups
// and test only the final result.
const json::Value* member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(name);
}

}  // namespace

std::string cache_key(std::string_view provider, std::string_view endpoint, std::string_view api_key,
                      std::string_view model) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(provider);
  out += ':';
  out += endpoint;
  out += ':';
  out += sha256_hex(api_key);
  out += ':';
  out += model;
  return out;
}

std::optional<std::string_view> catalog_endpoint(std::string_view provider) {
  if (provider == "openai") return provider::default_endpoint(AdapterKind::openai_resp);
  if (provider == "deepseek") return provider::default_endpoint(AdapterKind::deepseek);
  if (provider == "anthropic") return provider::default_endpoint(AdapterKind::anthropic);
  return std::nullopt;
}

// Stores one capability per model in the catalog, under the provider's default endpoint. A lookup
// with a different endpoint therefore does not find these entries, and a provider without a
// catalog endpoint changes nothing.
void remember_catalog(std::string_view provider, std::string_view api_key, const json::Value& catalog,
                      CacheClock::time_point now) {
  const auto endpoint = catalog_endpoint(provider);
  if (!endpoint) return;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // The size is tested once, before the loop, so a catalog is never cleared halfway through its
  // own insertion. The map can pass the limit until the next call, and clearing also drops other
  // providers' entries.
  if (c.entries.size() > kCacheLimit) c.entries.clear();
  if (const auto* data = member(&catalog, "data"); data && data->is_array()) {
    for (const auto& element : data->get_array()) {
      const auto* id = member(&element, "id");
      if (id == nullptr || !id->is_string()) continue;
      const std::string_view model = id->get_string();
      Capability record = capability(provider, model);
      if (provider == "anthropic") {
        const auto* supported =
            member(member(member(member(&element, "capabilities"), "server_tools"), "web_search"), "supported");
        // Only a real boolean overrides the built-in table; with absent or malformed metadata the
        // table's answer stands.
        if (supported && supported->is_bool()) {
          record.verified = supported->get_bool();
          // The failure has to change together with verified, because the table may already have
          // set one for a model it does not list.
          record.failure = record.verified ? std::nullopt : std::optional<std::string>("web_search_provider_disabled");
          record.revision = std::string(kNativeSearchRevision) + ":provider-metadata";
        }
      }
      c.entries.insert_or_assign(cache_key(provider, *endpoint, api_key, model), Cached{std::move(record), now});
    }
  }
  // The count rises while the lock is still held, even when the catalog held no usable entry.
  CATALOG_GENERATION.fetch_add(1);
}

// Gives nothing both for an unknown key and for an expired entry; catalog_expired tells the two
// apart.
std::optional<Capability> cached_capability(std::string_view provider, std::string_view endpoint,
                                            std::string_view api_key, std::string_view model,
                                            CacheClock::time_point now) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto it = c.entries.find(cache_key(provider, endpoint, api_key, model));
  if (it == c.entries.end() || !fresh(it->second, now)) return std::nullopt;
  return it->second.capability;
}

bool catalog_expired(std::string_view provider, std::string_view endpoint, std::string_view api_key,
                     std::string_view model, CacheClock::time_point now) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto it = c.entries.find(cache_key(provider, endpoint, api_key, model));
  return it != c.entries.end() && !fresh(it->second, now);
}

// Writes the settings that identify a run as a JSON array. Unset options become null and so keep
// their position, and JSON quoting stops neighbouring texts from running together.
Result<std::string> ExecutionSnapshot::key_of(const agent_types::settings::Settings& s) {
  json::Array key;
  key.emplace_back(s.provider);
  key.emplace_back(s.model);
  key.emplace_back(s.reasoning_effort ? json::Value(agent_types::settings::name(*s.reasoning_effort))
                                      : json::Value(nullptr));
  key.emplace_back(s.web_search ? s.web_search->to_value() : json::Value(nullptr));
  key.emplace_back(s.image_generation ? s.image_generation->to_value() : json::Value(nullptr));
  key.emplace_back(s.provider_account ? json::Value(*s.provider_account) : json::Value(nullptr));
  return json::to_string(key);
}

// Both validations come before the key is made, so a snapshot returned from here has passed them
// and carries the key that matches compares later.
Result<ExecutionSnapshot> ExecutionSnapshot::admit(ExecutionSnapshot snapshot,
                                                   const agent_types::settings::Settings& s) {
  KOVRA_TRY_VOID(validate_capability(s, snapshot.capability));
  KOVRA_TRY_VOID(validate_image_generation(s));
  KOVRA_TRY(snapshot.key, key_of(s));
  return snapshot;
}

// Holds while neither the cached capability nor the settings have changed. A newer generation
// alone is no mismatch: the entry under this key must exist and differ. The entry's age is not
// considered.
bool ExecutionSnapshot::matches(const agent_types::settings::Settings& s) const {
  if (CATALOG_GENERATION.load() != generation) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto it = c.entries.find(cache_key);
    if (it != c.entries.end() && !(it->second.capability == capability)) return false;
  }
  auto current = key_of(s);
  // Settings whose key cannot be built count as a mismatch.
  return current && *current == key;
}

// Replaces the cached record with an unverified one after the provider refused the search.
// Transport, revision and feature flags carry over, so only the verdict changes. Raising the
// generation makes existing snapshots compare against the new record.
void ExecutionSnapshot::rejected(CacheClock::time_point now) const {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  Capability record;
  record.revision = capability.revision;
  record.transport = capability.transport;
  record.failure = "web_search_provider_rejected";
  record.verified = false;
  record.supports_domain_filters = capability.supports_domain_filters;
  record.supports_max_uses = capability.supports_max_uses;
  c.entries.insert_or_assign(cache_key, Cached{std::move(record), now});
  CATALOG_GENERATION.fetch_add(1);
}

}  // namespace kovra::agent_model::hosted
