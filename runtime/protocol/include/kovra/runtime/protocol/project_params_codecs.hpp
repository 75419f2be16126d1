/*
 * The project requests are mapped between JSON and their structs by the field tables here, which
 * the Record base turns into reading and writing. A required member must be present in the request
 * even where the struct has an initializer, so those initial values never stand in for missing
 * input. The tuples follow the order of the struct members, and written text follows that order
 * too. When a struct gains a member, add it to its table as well, or requests that name it are
 * refused as having an unknown member.
 */
#pragma once
// Field tables of the records in project_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/project_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::ProjectCreateParams> : Record<runtime::protocol::ProjectCreateParams> {
  using T = runtime::protocol::ProjectCreateParams;
  static constexpr std::string_view name = "ProjectCreateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Presence and type are all that is asked of these texts: an empty name or parent still reads,
    // since length limits belong to the schema.
    return std::make_tuple(required("client_request_id", &T::client_request_id), required("name", &T::name),
                           required("parent", &T::parent));
  }
};

template <>
struct Codec<runtime::protocol::ProjectOpenParams> : Record<runtime::protocol::ProjectOpenParams> {
  using T = runtime::protocol::ProjectOpenParams;
  static constexpr std::string_view name = "ProjectOpenParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("client_request_id", &T::client_request_id), required("path", &T::path));
  }
};

template <>
struct Codec<runtime::protocol::ProjectUpdateParams> : Record<runtime::protocol::ProjectUpdateParams> {
  using T = runtime::protocol::ProjectUpdateParams;
  static constexpr std::string_view name = "ProjectUpdateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The first three members are required, the two changes are optional. {"id": "p1",
    // "expected_revision": 4, "client_request_id": "q1"} therefore reads with both name and
    // instructions as nullopt, and a null for either is accepted too. The revision must be written
    // as a plain integer: 4.0 or 4e0 is refused.
    return std::make_tuple(required("id", &T::id), required("expected_revision", &T::expected_revision),
                           required("client_request_id", &T::client_request_id), optional("name", &T::name),
                           optional("instructions", &T::instructions));
  }
};

template <>
struct Codec<runtime::protocol::ProjectArchiveParams> : Record<runtime::protocol::ProjectArchiveParams> {
  using T = runtime::protocol::ProjectArchiveParams;
  static constexpr std::string_view name = "ProjectArchiveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The target state has to be given, so one request shape serves both archiving and restoring,
    // and leaving archived out is an error rather than false.
    return std::make_tuple(required("id", &T::id), required("expected_revision", &T::expected_revision),
                           required("client_request_id", &T::client_request_id), required("archived", &T::archived));
  }
};

template <>
struct Codec<runtime::protocol::ProjectRelocateParams> : Record<runtime::protocol::ProjectRelocateParams> {
  using T = runtime::protocol::ProjectRelocateParams;
  static constexpr std::string_view name = "ProjectRelocateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Unlike the update request, the new value is required here: without a path there is no
    // record.
    return std::make_tuple(required("id", &T::id), required("expected_revision", &T::expected_revision),
                           required("client_request_id", &T::client_request_id), required("path", &T::path));
  }
};

template <>
struct Codec<runtime::protocol::ProjectListParams> : Record<runtime::protocol::ProjectListParams> {
  using T = runtime::protocol::ProjectListParams;
  static constexpr std::string_view name = "ProjectListParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // An empty object is valid and sets nothing. Because archived is an optional bool, test
    // whether it has a value before testing the value: {"archived": false} and {} give different
    // records.
    return std::make_tuple(optional("search", &T::search), optional("archived", &T::archived),
                           optional("cursor", &T::cursor));
  }
};

}  // namespace kovra::json
