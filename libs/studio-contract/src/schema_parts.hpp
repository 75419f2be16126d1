#pragma once
// The pieces the records' schema definitions are built from, as the generator of the contract
// document lays them out.

#include <initializer_list>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::studio_contract::schema {

// The package path rule as a pattern; its 1024-byte total is checked in code only.
inline constexpr std::string_view kPackagePath =
    "^[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}(/[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}){0,15}$";
// Keys of stores, folders, settings, options and connections.
inline constexpr std::string_view kKey = "^[a-z][a-z0-9_]{0,31}$";
inline constexpr std::string_view kLanguageTag = "^[a-z]{2,3}(-[A-Z]{2})?$";

json::Value ref(std::string_view definition);
// A reference or null: {"anyOf": [{"$ref": ...}, {"type": "null"}]}.
json::Value nullable_ref(std::string_view definition);
json::Value string_type();
// {"type": ["<kind>", "null"]}
json::Value nullable_type(std::string_view kind);
json::Value string_enum(std::initializer_list<std::string_view> values);
json::Value names(std::initializer_list<std::string_view> values);

// Sets "description" on an object schema.
json::Value described(json::Value schema, std::string_view description);

// An object schema with no additional properties; `properties` in declaration order.
json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required);

}  // namespace kovra::studio_contract::schema
