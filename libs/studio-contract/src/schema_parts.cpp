// The shared pieces of the contract definitions.

#include "schema_parts.hpp"

namespace kovra::studio_contract::schema {

// Builds small JSON schema fragments that the record definitions combine into larger ones. Each
// function returns a fresh value, so a caller can add members such as a pattern without affecting
// other users of the same piece.
json::Value ref(std::string_view definition) {
  json::Object o;
  o["$ref"] = "#/$defs/" + std::string(definition);
  return o;
}

json::Value nullable_ref(std::string_view definition) {
  json::Object null_type;
  null_type["type"] = "null";
  json::Object o;
  o["anyOf"] = json::Array{ref(definition), std::move(null_type)};
  return o;
}

json::Value string_type() {
  json::Object o;
  o["type"] = "string";
  return o;
}

json::Value nullable_type(std::string_view kind) {
  json::Object o;
  o["type"] = json::Array{json::Value(kind), json::Value("null")};
  return o;
}

json::Value names(std::initializer_list<std::string_view> values) {
  json::Array a;
  for (auto v : values) a.emplace_back(v);
  return a;
}

json::Value string_enum(std::initializer_list<std::string_view> values) {
  json::Object o;
  o["type"] = "string";
  o["enum"] = names(values);
  return o;
}

json::Value described(json::Value schema, std::string_view description) {
  // The schema must hold an object, as its members are accessed directly; a description already
  // present is replaced.
  schema.as_object()["description"] = description;
  return schema;
}

json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Object o;
  o["type"] = "object";
  o["additionalProperties"] = false;
  o["properties"] = std::move(properties);
  // With no required members the keyword is left out instead of being written as an empty array,
  // as happens for StudioPermissions.
  if (required.size() != 0) o["required"] = names(required);
  return o;
}

}  // namespace kovra::studio_contract::schema
