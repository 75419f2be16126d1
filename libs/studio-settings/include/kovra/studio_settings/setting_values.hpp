#pragma once
// A Studio's setting values as its manifest declares them: the check of one value with the
// sentence shown to the person, the defaults, the effective values every reader is given, the
// merge of a change into the stored values, and the one-line description the agent reads.
//
// Stored values are a JSON object of setting key to value; they may keep members that no longer
// pass (after an update of the Studio) until the next saved change, and never reach a reader.
// Failures carry the Vietnamese sentence as their message (code "studio_setting_value").

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/settings.hpp"

namespace kovra::studio_settings {

inline constexpr std::string_view kValueErrorCode = "studio_setting_value";
// The compact JSON of the stored values may take up to this many bytes.
inline constexpr std::size_t kMaxStoredBytes = 16384;

using Declarations = std::span<const studio_contract::SettingDecl>;

// The value as stored and handed on (numbers as doubles), or the sentence of the first check that
// fails. `key` names the setting when its title is empty.
Result<json::Value> check_value(std::string_view key, const studio_contract::SettingDecl& decl,
                                const json::Value& value);

// The declared default; a number as a double, null when it is not finite.
json::Value default_value(const studio_contract::SettingDecl& decl);

// One member per declaration in manifest order: the stored value when it passes, else the default.
json::Object resolve_values(Declarations decls, const json::Object& stored);

// The stored values after `change` (key to value, null resetting the key): undeclared stored
// members are dropped, every changed member is checked. All or nothing.
Result<json::Object> check_change(Declarations decls, const json::Object& stored, const json::Object& change);

// "size (number 8..32, step 2 px)": the key, never the title.
std::string describe_setting(std::string_view key, const studio_contract::SettingDecl& decl);

// A number in the sentences: whole values without a fraction, others in the fewest digits that
// read back, never in exponent form.
std::string plain_number(double value);

}  // namespace kovra::studio_settings
