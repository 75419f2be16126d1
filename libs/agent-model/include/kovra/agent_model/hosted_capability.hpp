#pragma once
// Which provider models may use the provider-hosted web search and image generation: the built-in
// native search table and the two embedded registries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_model::hosted {

inline constexpr std::string_view kNativeSearchRevision = "native-search-20261105.2";

struct Capability {
  std::string revision;
  std::string transport;  // "responses", "messages" or "unsupported"
  std::optional<std::string> failure;
  bool verified = false;
  bool supports_domain_filters = false;
  bool supports_max_uses = false;
  bool operator==(const Capability&) const = default;
};

Capability capability(std::string_view provider, std::string_view model);
bool image_generation_supported(std::string_view provider, std::string_view model);

// The compatibility rules: reasoning efforts that must not be combined with web search.
struct CompatibilityRule {
  std::string provider;
  std::vector<std::string> models;
  std::vector<agent_types::settings::ReasoningEffort> unsupported_efforts;
};
const std::vector<CompatibilityRule>& compatibility_rules();

}  // namespace kovra::agent_model::hosted
