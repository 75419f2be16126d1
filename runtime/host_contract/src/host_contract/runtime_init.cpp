// Reading `runtime.init` params.

#include "kovra/runtime/host_contract/runtime_init.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/secret_codec.hpp"

namespace kovra::json {


// Parses one params object into a RuntimeInit. The field table sorts fourteen keys into those that
// must be present and those a caller may leave out, and from_value applies it through
// json::read_secret_value. No value is checked for meaning here: a protocol_version that parses is
// returned as it is.
template <>
struct Codec<runtime::host_contract::RuntimeInit> : Record<runtime::host_contract::RuntimeInit> {
  using T = runtime::host_contract::RuntimeInit;
  static constexpr std::string_view name = "RuntimeInit";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Five keys are mandatory: protocol_version, key, data_dir, node and worker. An object with
    // just these has all it needs, while a misspelt key such as `workspaceId` is refused instead
    // of being quietly ignored.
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

Result<RuntimeInit> RuntimeInit::from_value(const json::Value& params) {
  return json::read_secret_value<RuntimeInit>(params);
}

}  // namespace kovra::runtime::host_contract
