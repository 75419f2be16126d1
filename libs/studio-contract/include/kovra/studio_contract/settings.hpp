#pragma once
// The options a person sets for a Studio (switches, numbers, lines of text, choices) as its manifest
// declares them, and the check of the relations between a declaration's members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::studio_contract {

struct StudioManifest;

struct SettingOption {
  std::string value;
  LocalizedText title;  // short form

  static Result<SettingOption> from_value(const json::Value& value);
  static Result<SettingOption> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  json::Value to_value() const;
  static json::Value json_schema();  // definition StudioSettingOption
  bool operator==(const SettingOption&) const = default;
};

// The four kinds of a setting declaration; every kind begins with key, title and description, then
// its default.
struct BooleanSetting {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  bool default_value = false;
  bool operator==(const BooleanSetting&) const = default;
};
struct NumberSetting {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  double default_value = 0;
  double minimum = 0;
  double maximum = 0;
  std::optional<double> step;
  std::optional<std::string> unit;
  bool operator==(const NumberSetting&) const = default;
};
struct TextSetting {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  std::string default_value;
  std::uint32_t max_length = 0;
  bool operator==(const TextSetting&) const = default;
};
struct ChoiceSetting {
  std::string key;
  LocalizedText title;
  std::optional<LocalizedText> description;
  std::string default_value;  // the `value` of one option
  std::vector<SettingOption> options;
  bool operator==(const ChoiceSetting&) const = default;
};

// One declaration, tagged on `type`: boolean, number, text or choice. Every kind begins with key,
// title and description, then its default.
struct SettingDecl {
  using Boolean = BooleanSetting;
  using Number = NumberSetting;
  using Text = TextSetting;
  using Choice = ChoiceSetting;

  std::variant<Boolean, Number, Text, Choice> value;

  const std::string& key() const;
  const LocalizedText& title() const;
  const std::optional<LocalizedText>& description() const;
  // The tag: "boolean", "number", "text" or "choice".
  std::string_view type_name() const;

  static Result<SettingDecl> from_value(const json::Value& value);
  static Result<SettingDecl> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  // The same members as write_json, as a value (`type` first).
  json::Value to_value() const;
  static json::Value json_schema();  // definition StudioSetting
  bool operator==(const SettingDecl&) const = default;
};

// The relations the schema cannot state, checked over the manifest's `settings` in order: keys
// declared once, a non-empty finite number range holding the default on the step grid, a text
// default within max_length, choice values unique and the default among them. Fails with the first
// fault's sentence (code "studio_setting_invalid").
Result<void> validate_setting_declarations(const StudioManifest& manifest);

inline constexpr std::string_view kSettingInvalidCode = "studio_setting_invalid";

}  // namespace kovra::studio_contract
