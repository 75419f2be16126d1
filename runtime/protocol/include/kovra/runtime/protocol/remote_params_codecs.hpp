/*
 * The remote requests get their JSON form from the field tables here, with the Record base reading
 * and writing each struct from its tuple. Refusing unknown members applies to the record's own
 * level; what lies inside a member held as a JSON value is left to the code that uses it. Members
 * are required, optional or defaulted, and the choice decides whether a shorter request is an
 * error, a nullopt or the struct's initial value.
 */
#pragma once
// Field tables of the records in remote_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/remote_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::RemoteConfigureParams> : Record<runtime::protocol::RemoteConfigureParams> {
  using T = runtime::protocol::RemoteConfigureParams;
  static constexpr std::string_view name = "RemoteConfigureParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The configuration is required whatever the flag says, so a request with enabled false must
    // still carry one.
    return std::make_tuple(required("enabled", &T::enabled), required("configuration", &T::configuration));
  }
};

template <>
struct Codec<runtime::protocol::RemoteValidateParams> : Record<runtime::protocol::RemoteValidateParams> {
  using T = runtime::protocol::RemoteValidateParams;
  static constexpr std::string_view name = "RemoteValidateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // A negative revision does not fit the unsigned 64-bit member. The run id may be left out,
    // which leaves nullopt.
    return std::make_tuple(required("grant_revision", &T::grant_revision), required("permissions", &T::permissions),
                           optional("run_id", &T::run_id));
  }
};

template <>
struct Codec<runtime::protocol::RemoteAdmitParams> : Record<runtime::protocol::RemoteAdmitParams> {
  using T = runtime::protocol::RemoteAdmitParams;
  static constexpr std::string_view name = "RemoteAdmitParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The expiry is taken as text and not parsed as a time here, so a malformed one is not caught
    // by this table.
    return std::make_tuple(required("command", &T::command), required("expires_at", &T::expires_at));
  }
};

template <>
struct Codec<runtime::protocol::RemoteFinishParams> : Record<runtime::protocol::RemoteFinishParams> {
  using T = runtime::protocol::RemoteFinishParams;
  static constexpr std::string_view name = "RemoteFinishParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The result is defaulted instead of optional because null is itself a valid result:
    // {"command_id": "c1"} and the same object with "result": null give equal records. A user of
    // the record therefore cannot tell a missing result from a null one. The table also lets
    // result and error appear together.
    return std::make_tuple(required("command_id", &T::command_id), defaulted("result", &T::result),
                           optional("error", &T::error), optional("uncertain", &T::uncertain));
  }
};

template <>
struct Codec<runtime::protocol::RemoteCommandParams> : Record<runtime::protocol::RemoteCommandParams> {
  using T = runtime::protocol::RemoteCommandParams;
  static constexpr std::string_view name = "RemoteCommandParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("command", &T::command)); }
};

template <>
struct Codec<runtime::protocol::RemoteControlParams> : Record<runtime::protocol::RemoteControlParams> {
  using T = runtime::protocol::RemoteControlParams;
  static constexpr std::string_view name = "RemoteControlParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The action must match a wire name exactly: "draft.get" gives draft_get, while "draft_get" is
    // refused. Whether an action needs a value is not checked here, so the code that handles it
    // must test the optional first.
    return std::make_tuple(required("action", &T::action), optional("value", &T::value));
  }
};

template <>
struct Codec<runtime::protocol::RemoteReconcileParams> : Record<runtime::protocol::RemoteReconcileParams> {
  using T = runtime::protocol::RemoteReconcileParams;
  static constexpr std::string_view name = "RemoteReconcileParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The command is named by its id alone; its body is not accepted here, since an extra command
  // member would be unknown to this table.
  static constexpr auto fields() { return std::make_tuple(required("command_id", &T::command_id)); }
};

}  // namespace kovra::json
