// Reading the remote host params.

#include "kovra/runtime/host_contract/remote_host.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/object_codec.hpp"

namespace kovra::json {

// Maps four kinds of JSON params onto plain structs. Each Codec specialization supplies a field
// table for the inherited Record base, and the matching from_value below hands its params to
// json::read_value, which finds the codec by type. The specializations stand ahead of those calls
// because C++ requires an explicit specialization to be declared before a use that would
// instantiate the primary template. Failures come back in the Result.
template <>
struct Codec<runtime::host_contract::RemoteEnable> : Record<runtime::host_contract::RemoteEnable> {
  using T = runtime::host_contract::RemoteEnable;
  static constexpr std::string_view name = "RemoteEnable";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The quoted text is the JSON key and the member pointer is where the value goes, so renaming a
  // C++ member leaves the accepted JSON unchanged, while editing the string changes it.
  static constexpr auto fields() { return std::make_tuple(required("grant", &T::grant)); }
};

template <>
struct Codec<runtime::host_contract::RemoteTools> : Record<runtime::host_contract::RemoteTools> {
  using T = runtime::host_contract::RemoteTools;
  static constexpr std::string_view name = "RemoteTools";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("permissions", &T::permissions)); }
};

template <>
struct Codec<runtime::host_contract::RemoteDraftsImport> : Record<runtime::host_contract::RemoteDraftsImport> {
  using T = runtime::host_contract::RemoteDraftsImport;
  static constexpr std::string_view name = "RemoteDraftsImport";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Both sides are mandatory: params holding `remote` alone fail, and so do params with both and
    // a third key, since refuse_unknown is set.
    return std::make_tuple(required("remote", &T::remote), required("local", &T::local));
  }
};

template <>
struct Codec<runtime::host_contract::ResourcesBackfill> : Record<runtime::host_contract::ResourcesBackfill> {
  using T = runtime::host_contract::ResourcesBackfill;
  static constexpr std::string_view name = "ResourcesBackfill";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("host_id", &T::host_id)); }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<RemoteEnable> RemoteEnable::from_value(const json::Value& params) {
  return json::read_value<RemoteEnable>(params);
}
Result<RemoteTools> RemoteTools::from_value(const json::Value& params) { return json::read_value<RemoteTools>(params); }
Result<RemoteDraftsImport> RemoteDraftsImport::from_value(const json::Value& params) {
  return json::read_value<RemoteDraftsImport>(params);
}
Result<ResourcesBackfill> ResourcesBackfill::from_value(const json::Value& params) {
  return json::read_value<ResourcesBackfill>(params);
}

}  // namespace kovra::runtime::host_contract
