/*
 * Tightens JSON Schema fragments in place with the limits for skill paths, locales, host names and
 * scope tokens. The public checks hand their fragment to add_pattern or add_max_length, which
 * write a keyword only if the fragment is an object whose type admits it and otherwise leave it
 * alone. check_items runs such a check on the items schema of a list.
 */
#include "kovra/studio_contract/entry_checks.hpp"

#include <string_view>

namespace kovra::studio_contract {

namespace {

constexpr std::string_view kSkillPath =
    "^[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}(/[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}){0,15}$";
// Matches vi or pt-BR, but not EN or zh-Hant.
constexpr std::string_view kLocale = "^[a-z]{2,3}(-[A-Z]{2})?$";
// Requires at least two labels of 1 to 63 characters with no hyphen at either edge, so localhost
// does not match.
constexpr std::string_view kHostName = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$";
// Printable ASCII without the space, the double quote and the backslash.
constexpr std::string_view kScopeToken = "^[!#-\\[\\]-~]{1,256}$";

// Whether the schema's "type" is `kind` or a list holding it.
bool accepts(const json::Object& schema, std::string_view kind) {
  const auto* type = schema.if_contains("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->get_string() == kind;
  if (!type->is_array()) return false;
  for (const auto& t : type->get_array())
    if (t.is_string() && t.get_string() == kind) return true;
  return false;
}

void add_max_length(json::Value& entry, std::int64_t max) {
  auto* schema = entry.if_object();
  if (schema == nullptr) return;
  if (accepts(*schema, "string")) (*schema)["maxLength"] = max;
  if (accepts(*schema, "array")) (*schema)["maxItems"] = max;
}

void add_pattern(json::Value& entry, std::string_view pattern) {
  auto* schema = entry.if_object();
  if (schema == nullptr || !accepts(*schema, "string")) return;
  (*schema)["pattern"] = pattern;
}

}  // namespace

void skill_path_check(json::Value& entry_schema) { add_pattern(entry_schema, kSkillPath); }

void locale_check(json::Value& entry_schema) { add_pattern(entry_schema, kLocale); }

void host_name_check(json::Value& entry_schema) {
  // The pattern limits each label but not their number, so the total length needs its own cap.
  add_max_length(entry_schema, 253);
  add_pattern(entry_schema, kHostName);
}

void scope_token_check(json::Value& entry_schema) { add_pattern(entry_schema, kScopeToken); }

void check_items(json::Value& list_schema, EntryCheck check) {
  auto* schema = list_schema.if_object();
  if (schema == nullptr) return;
  auto* items = schema->if_contains("items");
  if (items == nullptr || !(items->is_object() || items->is_bool())) return;
  check(*items);
}

}  // namespace kovra::studio_contract
