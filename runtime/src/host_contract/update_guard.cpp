// Reading `updates.guard` params, and their schema definition.

#include "kovra/runtime/host_contract/update_guard.hpp"

#include <array>
#include <optional>

namespace kovra::runtime::host_contract {
namespace {

// The readers below report through this helper, so their failures share the code "json" and differ
// only in the message.
Error reader_error(std::string message) { return Error("json", std::move(message)); }

// Describes an operation that carries no data: an object whose one member is `operation` with
// exactly this name.
json::Value plain_operation(std::string_view name) {
  return json::Object{{"type", "object"},
                      {"properties", json::Object{{"operation", json::Object{{"type", "string"}, {"const", name}}}}},
                      {"required", json::Array{"operation"}},
                      {"additionalProperties", false}};
}

json::Value build_schema() {
  json::Object policy{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties", json::Object{{"required", json::Object{{"type", "boolean"}}},
                                  {"operation", json::Object{{"type", "string"}, {"const", "policy"}}}}},
      {"required", json::Array{"operation", "required"}}};
  // Each branch fixes `operation` to a different constant, so an object can match at most one of
  // them, as `oneOf` demands.
  return json::Object{
      {"oneOf", json::Array{plain_operation("status"), plain_operation("prepare"), plain_operation("release"), policy}}};
}

// The returned bool is the policy's value, not a sign of success: `required` set to false is a
// valid result holding false.
Result<bool> read_policy(const json::Object& object) {
  // Stays empty until the member is seen, which keeps a missing `required` apart from one that is
  // false.
  std::optional<bool> required;
  for (const auto& member : object) {
    // The tag was already read by `from_value`, so it must not count as an unknown field here.
    if (member.key() == "operation") continue;
    if (member.key() != "required") {
      return reader_error("unknown field `" + std::string(member.key()) + "`, expected `required`");
    }
    // No conversion is tried: null, 1 and "true" are all refused.
    if (!member.value().is_bool()) return reader_error("invalid type, expected a boolean at $.required");
    required = member.value().get_bool();
  }
  if (!required) return reader_error("missing field `required`");
  return *required;
}

}  // namespace

// Checks from the outside in: an object, then a present `operation`, then a string, then a known
// name. The lookups below rely on the checks before them.
Result<UpdateGuard> UpdateGuard::from_value(const json::Value& params) {
  const auto* object = params.if_object();
  if (object == nullptr) return reader_error("invalid type, expected internally tagged enum UpdateGuard");
  const auto* operation = object->if_contains("operation");
  if (operation == nullptr) return reader_error("missing field `operation`");
  if (!operation->is_string()) return reader_error("invalid type, expected internally tagged enum UpdateGuard");
  std::string_view name = operation->get_string();
  UpdateGuard guard;
  if (name == "status") {
    guard.operation = Operation::status;
  } else if (name == "prepare") {
    guard.operation = Operation::prepare;
  } else if (name == "release") {
    guard.operation = Operation::release;
  } else if (name == "policy") {
    guard.operation = Operation::policy;
    auto required = read_policy(*object);
    if (!required) return required.error();
    // Only the policy operation sets this; for the others `required` keeps the value it has in a
    // new `UpdateGuard`.
    guard.required = *required;
  } else {
    return reader_error("unknown variant `" + std::string(name.substr(0, 64)) +
                        "`, expected one of `status`, `prepare`, `release`, `policy`");
  }
  return guard;
}

const json::Value& update_guard_schema() {
  // One shared copy, built on first use, so the returned reference stays valid for later callers.
  static const json::Value schema = build_schema();
  return schema;
}

}  // namespace kovra::runtime::host_contract
