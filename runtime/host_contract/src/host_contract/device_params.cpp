// Reading the `device.` host params.

#include "kovra/runtime/host_contract/device_params.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/object_codec.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::host_contract::DeviceApprove> : Record<runtime::host_contract::DeviceApprove> {
  using T = runtime::host_contract::DeviceApprove;
  static constexpr std::string_view name = "DeviceApprove";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("fingerprint", &T::fingerprint),
                           required("grant_revision", &T::grant_revision), required("approved", &T::approved));
  }
};

template <>
struct Codec<runtime::host_contract::Generation> : Record<runtime::host_contract::Generation> {
  using T = runtime::host_contract::Generation;
  static constexpr std::string_view name = "Generation";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("generation", &T::generation)); }
};

template <>
struct Codec<runtime::host_contract::InvocationId> : Record<runtime::host_contract::InvocationId> {
  using T = runtime::host_contract::InvocationId;
  static constexpr std::string_view name = "InvocationId";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::host_contract::DeviceConfigure> : Record<runtime::host_contract::DeviceConfigure> {
  using T = runtime::host_contract::DeviceConfigure;
  static constexpr std::string_view name = "DeviceConfigure";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("host_id", &T::host_id), required("permissions", &T::permissions));
  }
};

template <>
struct Codec<runtime::host_contract::DeviceScope> : Record<runtime::host_contract::DeviceScope> {
  using T = runtime::host_contract::DeviceScope;
  static constexpr std::string_view name = "DeviceScope";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("host_id", &T::host_id),
                           required("generation", &T::generation), required("grant_revision", &T::grant_revision),
                           required("fingerprint", &T::fingerprint));
  }
};

template <>
struct Codec<runtime::host_contract::DeviceExecute> : Record<runtime::host_contract::DeviceExecute> {
  using T = runtime::host_contract::DeviceExecute;
  static constexpr std::string_view name = "DeviceExecute";
  static constexpr RecordOptions options{.object_only = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("host_id", &T::host_id),
                           required("generation", &T::generation), required("grant_revision", &T::grant_revision),
                           required("fingerprint", &T::fingerprint), defaulted("reconcile_only", &T::reconcile_only),
                           defaulted("cancel", &T::cancel), omit_absent("cloud_run_id", &T::cloud_run_id),
                           omit_absent("expires_at", &T::expires_at), optional("tool", &T::tool),
                           omit_absent("arguments", &T::arguments),
                           omit_absent("fingerprint_scheme", &T::fingerprint_scheme));
  }
};

template <>
struct Codec<runtime::host_contract::CloudRun> : Record<runtime::host_contract::CloudRun> {
  using T = runtime::host_contract::CloudRun;
  static constexpr std::string_view name = "CloudRun";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("cloud_run_id", &T::cloud_run_id)); }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<DeviceApprove> DeviceApprove::from_value(const json::Value& params) {
  return json::read_value<DeviceApprove>(params);
}
Result<Generation> Generation::from_value(const json::Value& params) { return json::read_value<Generation>(params); }
Result<InvocationId> InvocationId::from_value(const json::Value& params) {
  return json::read_value<InvocationId>(params);
}
Result<DeviceConfigure> DeviceConfigure::from_value(const json::Value& params) {
  return json::read_value<DeviceConfigure>(params);
}
Result<DeviceScope> DeviceScope::from_value(const json::Value& params) { return json::read_value<DeviceScope>(params); }
Result<DeviceExecute> DeviceExecute::from_value(const json::Value& params) {
  return json::read_value<DeviceExecute>(params);
}
Result<CloudRun> CloudRun::from_value(const json::Value& params) { return json::read_value<CloudRun>(params); }

}  // namespace kovra::runtime::host_contract
