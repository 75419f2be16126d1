// Reading the host call answer and the remote command references.

#include "kovra/runtime/host_contract/host_call.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::host_contract::HostCallResolve> : Record<runtime::host_contract::HostCallResolve> {
  using T = runtime::host_contract::HostCallResolve;
  static constexpr std::string_view name = "HostCallResolve";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("nonce", &T::nonce), required("ok", &T::ok), optional("result", &T::result),
                           optional("error", &T::error));
  }
};

template <>
struct Codec<runtime::host_contract::RemoteCommand> : Record<runtime::host_contract::RemoteCommand> {
  using T = runtime::host_contract::RemoteCommand;
  static constexpr std::string_view name = "RemoteCommand";
  static constexpr auto fields() { return std::make_tuple(required("command_id", &T::command_id)); }
};

template <>
struct Codec<runtime::host_contract::RemoteBind> : Record<runtime::host_contract::RemoteBind> {
  using T = runtime::host_contract::RemoteBind;
  static constexpr std::string_view name = "RemoteBind";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("command", &T::command)); }
};

template <>
struct Codec<runtime::host_contract::SubmissionRef> : Record<runtime::host_contract::SubmissionRef> {
  using T = runtime::host_contract::SubmissionRef;
  static constexpr std::string_view name = "SubmissionRef";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("submission_id", &T::submission_id)); }
};

template <>
struct Codec<runtime::host_contract::StopAndWait> : Record<runtime::host_contract::StopAndWait> {
  using T = runtime::host_contract::StopAndWait;
  static constexpr std::string_view name = "StopAndWait";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(optional("run_id", &T::run_id)); }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<HostCallResolve> HostCallResolve::from_value(const json::Value& params) {
  return json::read_value<HostCallResolve>(params);
}
Result<RemoteCommand> RemoteCommand::from_value(const json::Value& command) {
  return json::read_value<RemoteCommand>(command);
}
Result<RemoteBind> RemoteBind::from_value(const json::Value& params) { return json::read_value<RemoteBind>(params); }
Result<SubmissionRef> SubmissionRef::from_value(const json::Value& params) {
  return json::read_value<SubmissionRef>(params);
}
Result<StopAndWait> StopAndWait::from_value(const json::Value& params) {
  return json::read_value<StopAndWait>(params);
}

}  // namespace kovra::runtime::host_contract
