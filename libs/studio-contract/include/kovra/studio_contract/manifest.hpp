#pragma once
// `studio.json`, the manifest at the root of every Studio folder and package, as one record.
//
// Both readers (a parsed value, and JSON text as the Studio registry stores it) check membership,
// JSON types, required members and repeats only; lengths, patterns, counts and the contract number
// are the contract schema's. The text reader refuses a member given twice and adds the line and
// column where it stopped to its failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/connections.hpp"
#include "kovra/studio_contract/core.hpp"
#include "kovra/studio_contract/localized_text.hpp"
#include "kovra/studio_contract/permissions.hpp"
#include "kovra/studio_contract/settings.hpp"
#include "kovra/studio_contract/stores.hpp"
#include "kovra/studio_contract/surfaces.hpp"

namespace kovra::studio_contract {

// The only contract version this program knows.
inline constexpr std::uint32_t kContractVersion = 1;

struct StudioManifest {
  std::uint32_t contract = 0;
  std::string id;
  LocalizedText name;                        // short form
  std::optional<LocalizedText> description;  // long form
  std::string version;
  std::optional<std::string> icon;  // package path
  Surfaces surfaces;
  std::optional<StudioCore> core;
  std::optional<StudioActionSource> actions;
  std::vector<StudioStore> stores;
  std::vector<std::string> skills;   // package folders
  std::vector<std::string> locales;  // language tags, most preferred first
  std::vector<SettingDecl> settings;
  StudioPermissions permissions;
  std::vector<ConnectionDecl> connections;

  static Result<StudioManifest> from_value(const json::Value& value);
  static Result<StudioManifest> from_json_text(std::string_view text);
  // Appends compact text: declaration order, absent and empty members left out, never null.
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioManifest
  bool operator==(const StudioManifest&) const = default;
};

}  // namespace kovra::studio_contract
