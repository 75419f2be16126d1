/*
 * Gives each params record its JSON form by specialising `Codec`: a table pairs each key with a
 * pointer to the struct member it fills and marks it as required or optional. The `Record` base
 * works from that table, so the specialisations hold no conversion code of their own. Every record
 * sets `refuse_unknown`, so a key outside its table is refused instead of dropped. A new struct
 * member therefore needs a row here, or callers that send it are turned away. These
 * specialisations must be visible before a codec is first used.
 */
#pragma once
// Field tables of the records in project_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/project_params.hpp"

namespace kovra::json {

// Every key is optional, so `{}` is a complete request with no search, archive filter or cursor.
template <>
struct Codec<runtime::protocol::ProjectListParams> : Record<runtime::protocol::ProjectListParams> {
  using T = runtime::protocol::ProjectListParams;
  static constexpr std::string_view name = "ProjectListParams";
  // Without this, a misspelt key such as "serach" would go unnoticed and the caller would get an
  // unfiltered list.
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The rows hold member pointers, not values, so the table is a compile-time constant and needs
  // no record instance.
  static constexpr auto fields() {
    return std::make_tuple(optional("search", &T::search), optional("archived", &T::archived),
                           optional("cursor", &T::cursor));
  }
};

// `{}` is refused here, because the only key is required.
template <>
struct Codec<runtime::protocol::ProjectGetParams> : Record<runtime::protocol::ProjectGetParams> {
  using T = runtime::protocol::ProjectGetParams;
  static constexpr std::string_view name = "ProjectGetParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::protocol::ProjectCreateParams> : Record<runtime::protocol::ProjectCreateParams> {
  using T = runtime::protocol::ProjectCreateParams;
  static constexpr std::string_view name = "ProjectCreateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The rows settle which keys must be present and what type they have. They state no rule on
    // content, such as an empty name or a missing parent folder; that is left to the code that
    // uses the record.
    return std::make_tuple(required("client_request_id", &T::client_request_id), required("name", &T::name),
                           required("parent", &T::parent));
  }
};

// Not interchangeable with the create record: "name" and "parent" are unknown keys here, and
// "path" is unknown there.
template <>
struct Codec<runtime::protocol::ProjectOpenParams> : Record<runtime::protocol::ProjectOpenParams> {
  using T = runtime::protocol::ProjectOpenParams;
  static constexpr std::string_view name = "ProjectOpenParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("client_request_id", &T::client_request_id), required("path", &T::path));
  }
};

// Mixes required and optional keys. For example, an id, revision 3, a request id and "name" give a
// record whose `instructions` stays unset, so only the name is to change.
template <>
struct Codec<runtime::protocol::ProjectUpdateParams> : Record<runtime::protocol::ProjectUpdateParams> {
  using T = runtime::protocol::ProjectUpdateParams;
  static constexpr std::string_view name = "ProjectUpdateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The revision is required although the member starts at 0. Were it optional, a caller that
    // forgot it would seem to expect revision 0.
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
    // "archived" is required for a similar reason: its default is false, so a message without it
    // would read as a request to restore the project.
    return std::make_tuple(required("id", &T::id), required("expected_revision", &T::expected_revision),
                           required("client_request_id", &T::client_request_id), required("archived", &T::archived));
  }
};

// Has the same first three keys as the update record, but "path" is required, since a relocation
// without a target says nothing.
template <>
struct Codec<runtime::protocol::ProjectRelocateParams> : Record<runtime::protocol::ProjectRelocateParams> {
  using T = runtime::protocol::ProjectRelocateParams;
  static constexpr std::string_view name = "ProjectRelocateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("expected_revision", &T::expected_revision),
                           required("client_request_id", &T::client_request_id), required("path", &T::path));
  }
};

// Must stay above the codec of `SkillListParams`, which nests this record: an explicit
// specialisation has to be declared before the first use that would instantiate it.
template <>
struct Codec<runtime::protocol::SkillContext> : Record<runtime::protocol::SkillContext> {
  using T = runtime::protocol::SkillContext;
  static constexpr std::string_view name = "SkillContext";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(optional("project_id", &T::project_id), optional("conversation_id", &T::conversation_id));
  }
};

// "context" is read through the codec above, with its own strictness. `{"context": {"project_id":
// "p"}}` is accepted, while an unknown key inside "context" is refused just like one at the top
// level.
template <>
struct Codec<runtime::protocol::SkillListParams> : Record<runtime::protocol::SkillListParams> {
  using T = runtime::protocol::SkillListParams;
  static constexpr std::string_view name = "SkillListParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(optional("cursor", &T::cursor), optional("query", &T::query),
                           optional("context", &T::context));
  }
};

// Carries an id and nothing else, so sending "enabled" along is refused instead of being ignored.
template <>
struct Codec<runtime::protocol::SkillIdParams> : Record<runtime::protocol::SkillIdParams> {
  using T = runtime::protocol::SkillIdParams;
  static constexpr std::string_view name = "SkillIdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("skill_id", &T::skill_id)); }
};

// The path is taken as a string; nothing here checks that it exists.
template <>
struct Codec<runtime::protocol::SkillImportParams> : Record<runtime::protocol::SkillImportParams> {
  using T = runtime::protocol::SkillImportParams;
  static constexpr std::string_view name = "SkillImportParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("path", &T::path)); }
};

// "enabled" must be sent even to switch a skill off; leaving it out is an error and does not fall
// back to false.
template <>
struct Codec<runtime::protocol::SkillEnableParams> : Record<runtime::protocol::SkillEnableParams> {
  using T = runtime::protocol::SkillEnableParams;
  static constexpr std::string_view name = "SkillEnableParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("skill_id", &T::skill_id), required("enabled", &T::enabled));
  }
};

// An explicit "trusted" is needed, so trust is neither granted nor withdrawn by a message that
// only names the project.
template <>
struct Codec<runtime::protocol::SkillTrustParams> : Record<runtime::protocol::SkillTrustParams> {
  using T = runtime::protocol::SkillTrustParams;
  static constexpr std::string_view name = "SkillTrustParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("project_id", &T::project_id), required("trusted", &T::trusted));
  }
};

// The question that belongs to the record above. As "trusted" is unknown here, a trust change sent
// to the status method fails instead of passing as a query.
template <>
struct Codec<runtime::protocol::SkillTrustStatusParams> : Record<runtime::protocol::SkillTrustStatusParams> {
  using T = runtime::protocol::SkillTrustStatusParams;
  static constexpr std::string_view name = "SkillTrustStatusParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("project_id", &T::project_id)); }
};

// "reference" may be left out; the member is then unset, which is not the same as an empty string.
template <>
struct Codec<runtime::protocol::SkillGitInspectParams> : Record<runtime::protocol::SkillGitInspectParams> {
  using T = runtime::protocol::SkillGitInspectParams;
  static constexpr std::string_view name = "SkillGitInspectParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("url", &T::url), optional("reference", &T::reference));
  }
};

// "skill_ids" must be present, but the table sets no minimum length, so an empty list has to be
// handled by the reader of the record.
template <>
struct Codec<runtime::protocol::SkillGitInstallParams> : Record<runtime::protocol::SkillGitInstallParams> {
  using T = runtime::protocol::SkillGitInstallParams;
  static constexpr std::string_view name = "SkillGitInstallParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("operation_id", &T::operation_id), required("skill_ids", &T::skill_ids));
  }
};

// The same "operation_id" key as the install record, without the skills.
template <>
struct Codec<runtime::protocol::SkillOperationParams> : Record<runtime::protocol::SkillOperationParams> {
  using T = runtime::protocol::SkillOperationParams;
  static constexpr std::string_view name = "SkillOperationParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("operation_id", &T::operation_id)); }
};

// Shape shared by requests that need only a connection's id.
template <>
struct Codec<runtime::protocol::ConnectionParams> : Record<runtime::protocol::ConnectionParams> {
  using T = runtime::protocol::ConnectionParams;
  static constexpr std::string_view name = "ConnectionParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("connection_id", &T::connection_id)); }
};

// As with skills, the flag is required in both directions.
template <>
struct Codec<runtime::protocol::ConnectionEnableParams> : Record<runtime::protocol::ConnectionEnableParams> {
  using T = runtime::protocol::ConnectionEnableParams;
  static constexpr std::string_view name = "ConnectionEnableParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("connection_id", &T::connection_id), required("enabled", &T::enabled));
  }
};

template <>
struct Codec<runtime::protocol::McpSaveParams> : Record<runtime::protocol::McpSaveParams> {
  using T = runtime::protocol::McpSaveParams;
  static constexpr std::string_view name = "McpSaveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Only "config" is required, and both values pass through as raw JSON, so an error in their
    // inner shape does not show up at this stage. `omit_absent` leaves the "secrets" key out of
    // written JSON when none are set.
    return std::make_tuple(required("config", &T::config), omit_absent("secrets", &T::secrets));
  }
};

// The list is required: choosing no connections is written as an empty array, not as a missing
// key.
template <>
struct Codec<runtime::protocol::McpChooseParams> : Record<runtime::protocol::McpChooseParams> {
  using T = runtime::protocol::McpChooseParams;
  static constexpr std::string_view name = "McpChooseParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("connection_ids", &T::connection_ids)); }
};

// The token is required, so a message without one cannot be read as a request to clear the
// account.
template <>
struct Codec<runtime::protocol::GithubAccountSet> : Record<runtime::protocol::GithubAccountSet> {
  using T = runtime::protocol::GithubAccountSet;
  static constexpr std::string_view name = "GithubAccountSet";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("token", &T::token)); }
};

// A separate record from the token's, so the flag is set without sending the token again.
template <>
struct Codec<runtime::protocol::GithubAccountMachine> : Record<runtime::protocol::GithubAccountMachine> {
  using T = runtime::protocol::GithubAccountMachine;
  static constexpr std::string_view name = "GithubAccountMachine";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("enabled", &T::enabled)); }
};

}  // namespace kovra::json
