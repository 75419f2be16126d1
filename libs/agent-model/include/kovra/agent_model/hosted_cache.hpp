#pragma once
// The capability cache: web search capability records learnt from provider catalogs (or from a
// provider's refusal), per provider, endpoint, API key digest and model, for one day; and the
// execution snapshot that freezes one run's hosted-tool decisions while they hold.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_model/hosted_capability.hpp"
#include "kovra/agent_model/provider_client.hpp"
#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_model::hosted {

using CacheClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kCapabilityLifetime{86400};
inline constexpr std::size_t kCacheLimit = 4096;

// Counts catalog stores and provider refusals, so a snapshot knows whether the cache may have
// changed since it was built.
extern std::atomic<std::uint64_t> CATALOG_GENERATION;

std::string cache_key(std::string_view provider, std::string_view endpoint, std::string_view api_key,
                      std::string_view model);

// The endpoint a provider's catalog answers are filed under (its default request endpoint).
std::optional<std::string_view> catalog_endpoint(std::string_view provider);

void remember_catalog(std::string_view provider, std::string_view api_key, const json::Value& catalog,
                      CacheClock::time_point now = CacheClock::now());
std::optional<Capability> cached_capability(std::string_view provider, std::string_view endpoint,
                                            std::string_view api_key, std::string_view model,
                                            CacheClock::time_point now = CacheClock::now());
bool catalog_expired(std::string_view provider, std::string_view endpoint, std::string_view api_key,
                     std::string_view model, CacheClock::time_point now = CacheClock::now());

struct ExecutionSnapshot {
  ClientTarget target_;
  std::string scope;
  Capability capability;
  std::string key;
  std::string cache_key;
  std::uint64_t generation = 0;

  // ["provider","model",effort|null,web_search|null,image_generation|null,account|null]
  static Result<std::string> key_of(const agent_types::settings::Settings& settings);
  static Result<ExecutionSnapshot> admit(ExecutionSnapshot snapshot, const agent_types::settings::Settings& settings);
  ClientTarget target() const { return target_.clone(); }
  bool matches(const agent_types::settings::Settings& settings) const;
  void rejected(CacheClock::time_point now = CacheClock::now()) const;
};

}  // namespace kovra::agent_model::hosted
