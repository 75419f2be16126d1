/*
 * Maps the JSON keys of the run records onto their C++ members, so the shared Record base can
 * handle these types without a hand-written decoder for each one. A specialisation supplies a
 * name, its options and a fields() tuple, whose entries pair a key with a pointer to member and
 * say whether the key must be present. Nested values such as Settings and Permissions are handled
 * through their own codecs, hence the includes. A specialisation has to be declared before
 * anything instantiates the Codec of its type.
 */
#pragma once
// Field tables of the records in run_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/protocol/run_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::RunStartParams> : Record<runtime::protocol::RunStartParams> {
  using T = runtime::protocol::RunStartParams;
  static constexpr std::string_view name = "RunStartParams";
  // A key outside the table is refused rather than ignored, so a misspelt optional such as
  // "projectid" is an error and not a run that silently has no project.
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Keep the entries in the struct's order, project_id first and prompt last, because stored
  // copies use it. The smallest request holds just permissions, client_request_id and prompt.
  static constexpr auto fields() {
    return std::make_tuple(optional("project_id", &T::project_id), optional("resume_run_id", &T::resume_run_id),
                           optional("settings", &T::settings), required("permissions", &T::permissions),
                           required("client_request_id", &T::client_request_id),
                           optional("conversation_id", &T::conversation_id), required("prompt", &T::prompt));
  }
};

template <>
struct Codec<runtime::protocol::ResumeRun> : Record<runtime::protocol::ResumeRun> {
  using T = runtime::protocol::ResumeRun;
  static constexpr std::string_view name = "ResumeRun";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // generation must be sent even when it is 0; the initialiser in the struct serves only records
  // built in C++.
  static constexpr auto fields() {
    return std::make_tuple(required("run_id", &T::run_id), required("request_id", &T::request_id),
                           required("generation", &T::generation));
  }
};

template <>
struct Codec<runtime::protocol::RunIdParams> : Record<runtime::protocol::RunIdParams> {
  using T = runtime::protocol::RunIdParams;
  static constexpr std::string_view name = "RunIdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("run_id", &T::run_id)); }
};

template <>
struct Codec<runtime::protocol::RunModelParams> : Record<runtime::protocol::RunModelParams> {
  using T = runtime::protocol::RunModelParams;
  static constexpr std::string_view name = "RunModelParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Unlike in RunStartParams, settings is required here: a request without it would carry no model
  // change.
  static constexpr auto fields() {
    return std::make_tuple(required("run_id", &T::run_id), required("settings", &T::settings));
  }
};

template <>
struct Codec<runtime::protocol::RunLookupParams> : Record<runtime::protocol::RunLookupParams> {
  using T = runtime::protocol::RunLookupParams;
  static constexpr std::string_view name = "RunLookupParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("client_request_id", &T::client_request_id)); }
};

template <>
struct Codec<runtime::protocol::RunInputParams> : Record<runtime::protocol::RunInputParams> {
  using T = runtime::protocol::RunInputParams;
  static constexpr std::string_view name = "RunInputParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // kind has no initialiser in the struct, so it must come from the request. Its spellings,
  // "steer" and "follow_up", are listed in enumerator order beside InputKind.
  static constexpr auto fields() {
    return std::make_tuple(required("run_id", &T::run_id), required("client_request_id", &T::client_request_id),
                           required("kind", &T::kind), required("text", &T::text));
  }
};

template <>
struct Codec<runtime::protocol::RunGrantParams> : Record<runtime::protocol::RunGrantParams> {
  using T = runtime::protocol::RunGrantParams;
  static constexpr std::string_view name = "RunGrantParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Requiring expected_revision keeps a missing key from passing as revision 0.
  static constexpr auto fields() {
    return std::make_tuple(required("run_id", &T::run_id), required("expected_revision", &T::expected_revision),
                           required("permissions", &T::permissions));
  }
};

template <>
struct Codec<runtime::protocol::AfterParams> : Record<runtime::protocol::AfterParams> {
  using T = runtime::protocol::AfterParams;
  static constexpr std::string_view name = "AfterParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // A read from the start still has to send {"after": 0}.
  static constexpr auto fields() { return std::make_tuple(required("after", &T::after)); }
};

}  // namespace kovra::json
