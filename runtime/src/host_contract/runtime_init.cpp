// Reading `runtime.init` params, and their schema definition.

#include "kovra/runtime/host_contract/runtime_init.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/secret_codec.hpp"

namespace kovra::json {


// Maps the params to the members of `RuntimeInit`. The names, and which of them are required, are
// written a second time in `build_schema` below, so a field that is added, renamed or made
// required has to change in both.
template <>
struct Codec<runtime::host_contract::RuntimeInit> : Record<runtime::host_contract::RuntimeInit> {
  using T = runtime::host_contract::RuntimeInit;
  static constexpr std::string_view name = "RuntimeInit";
  // Matches `additionalProperties` false in the schema: a misspelled name is an error instead of a
  // silently ignored setting.
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("protocol_version", &T::protocol_version),
                           defaulted("run_recovery_v1", &T::run_recovery_v1),
                           defaulted("terminal_run_recovery_v1", &T::terminal_run_recovery_v1),
                           defaulted("desktop_update_required", &T::desktop_update_required),
                           required("key", &T::key), required("data_dir", &T::data_dir),
                           required("node", &T::node), required("worker", &T::worker),
                           optional("studio_builder", &T::studio_builder),
                           defaulted("extension_origins", &T::extension_origins),
                           defaulted("reset_test_history", &T::reset_test_history),
                           omit_absent("workspace_id", &T::workspace_id),
                           omit_absent("account_scope", &T::account_scope),
                           optional("files_directory", &T::files_directory));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {
namespace {

// A minimum of 0 adds no `minLength`, so empty text is allowed. `text_schema(1, 256, true)` gives
// type string or null, `minLength` 1 and `maxLength` 256.
json::Value text_schema(std::size_t min, std::size_t max, bool nullable) {
  json::Object s;
  if (nullable) {
    s["type"] = json::Array{"string", "null"};
  } else {
    s["type"] = "string";
  }
  if (min > 0) s["minLength"] = min;
  s["maxLength"] = max;
  return s;
}

json::Value flag_schema() { return json::Object{{"type", "boolean"}, {"default", false}}; }

json::Value build_schema() {
  json::Object properties;
  // `const` admits the single value 3, so a params object with protocol version 2 or 4 does not
  // fit the schema.
  properties["protocol_version"] = json::Object{{"type", "integer"}, {"minimum", 0}, {"const", 3}};
  properties["run_recovery_v1"] = flag_schema();
  properties["terminal_run_recovery_v1"] = flag_schema();
  properties["desktop_update_required"] = flag_schema();
  properties["key"] = text_schema(0, 256, false);
  properties["data_dir"] = text_schema(1, 4096, false);
  properties["node"] = text_schema(1, 4096, false);
  properties["worker"] = text_schema(1, 4096, false);
  // One nullable path schema with a null default serves both `studio_builder` and
  // `files_directory`, the two fields the codec marks `optional`.
  auto builder = text_schema(1, 4096, true);
  builder.as_object()["default"] = nullptr;
  properties["studio_builder"] = builder;
  properties["extension_origins"] = json::Object{
      {"type", "array"}, {"items", text_schema(1, 512, false)}, {"maxItems", 16}, {"default", json::Array{}}};
  properties["reset_test_history"] = flag_schema();
  // This field and `account_scope` accept null but state no default, unlike the builder schema
  // above; they are the two that the codec marks `omit_absent`.
  properties["workspace_id"] = text_schema(1, 256, true);
  properties["account_scope"] = text_schema(0, 4096, true);
  properties["files_directory"] = builder;
  json::Object record;
  record["type"] = "object";
  record["additionalProperties"] = false;
  record["properties"] = std::move(properties);
  // The same five names that the codec marks `required`.
  record["required"] = json::Array{"protocol_version", "key", "data_dir", "node", "worker"};
  return record;
}

}  // namespace

// Reading goes through the codec above.
Result<RuntimeInit> RuntimeInit::from_value(const json::Value& params) {
  return json::read_value<RuntimeInit>(params);
}

const json::Value& runtime_init_schema() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The language makes this first initialization thread-safe.
  static const json::Value schema = build_schema();
  return schema;
}

}  // namespace kovra::runtime::host_contract
