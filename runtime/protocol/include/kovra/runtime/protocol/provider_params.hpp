#pragma once
// The device capabilities and the params records of credentials and providers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

// The run settings are the shared settings record; the protocol reads and writes it unchanged.
using Settings = agent_types::settings::Settings;
using ReasoningEffort = agent_types::settings::ReasoningEffort;

// The tool families the person allows on this device; `web_search` is allowed unless turned off.
struct Capabilities {
  bool browser = false;
  bool computer = false;
  bool web_search = true;

  bool operator==(const Capabilities&) const = default;
};

struct CredentialSaveParams {
  std::string provider;
  std::string key;

  bool operator==(const CredentialSaveParams&) const = default;
};

struct CredentialDeleteParams {
  std::string provider;

  bool operator==(const CredentialDeleteParams&) const = default;
};

struct ProviderModelsParams {
  std::string provider;
  std::optional<std::string> key;
  std::optional<std::string> cursor;

  bool operator==(const ProviderModelsParams&) const = default;
};

struct ProviderCapabilitiesParams {
  std::string provider;
  std::string model;

  bool operator==(const ProviderCapabilitiesParams&) const = default;
};

// The reasoning efforts a provider model accepts, as the reply of provider.capabilities gives them.
struct ReasoningCapabilities {
  std::vector<agent_types::settings::ReasoningEffort> supported_efforts;
  std::optional<agent_types::settings::ReasoningEffort> default_effort;
  std::string source;

  bool operator==(const ReasoningCapabilities&) const = default;
};

}  // namespace kovra::runtime::protocol
