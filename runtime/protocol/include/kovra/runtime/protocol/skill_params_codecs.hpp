/*
 * Ties the JSON keys of the skill requests to the struct members through pointers to member,
 * leaving the work of reading and writing to the Record base. Each codec gives a constexpr tuple
 * of entries, and an entry's required or optional marking has to agree with the member's type: the
 * std::optional members are the optional entries. All the tables refuse unknown keys, so adding a
 * member to a struct also needs an entry here before a request may carry it.
 */
#pragma once
// Field tables of the records in skill_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/skill_params.hpp"

namespace kovra::json {

// Stands ahead of the codec for SkillListParams, which holds a SkillContext: an explicit
// specialisation must be declared before its first instantiation.
template <>
struct Codec<runtime::protocol::SkillContext> : Record<runtime::protocol::SkillContext> {
  using T = runtime::protocol::SkillContext;
  static constexpr std::string_view name = "SkillContext";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Both keys may be left out, so {} is a valid context and leaves both members empty.
  static constexpr auto fields() {
    return std::make_tuple(optional("project_id", &T::project_id), optional("conversation_id", &T::conversation_id));
  }
};

template <>
struct Codec<runtime::protocol::SkillListParams> : Record<runtime::protocol::SkillListParams> {
  using T = runtime::protocol::SkillListParams;
  static constexpr std::string_view name = "SkillListParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // With no required entry, {} is a complete list request: no cursor, no query and no context.
  // Unknown keys inside context are refused by that record's own options.
  static constexpr auto fields() {
    return std::make_tuple(optional("cursor", &T::cursor), optional("query", &T::query),
                           optional("context", &T::context));
  }
};

template <>
struct Codec<runtime::protocol::SkillIdParams> : Record<runtime::protocol::SkillIdParams> {
  using T = runtime::protocol::SkillIdParams;
  static constexpr std::string_view name = "SkillIdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("skill_id", &T::skill_id)); }
};

template <>
struct Codec<runtime::protocol::SkillImportParams> : Record<runtime::protocol::SkillImportParams> {
  using T = runtime::protocol::SkillImportParams;
  static constexpr std::string_view name = "SkillImportParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("path", &T::path)); }
};

template <>
struct Codec<runtime::protocol::SkillEnableParams> : Record<runtime::protocol::SkillEnableParams> {
  using T = runtime::protocol::SkillEnableParams;
  static constexpr std::string_view name = "SkillEnableParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // enabled is required so that a request that forgets it fails, instead of being taken as false
  // and switching the skill off.
  static constexpr auto fields() {
    return std::make_tuple(required("skill_id", &T::skill_id), required("enabled", &T::enabled));
  }
};

template <>
struct Codec<runtime::protocol::SkillTrustParams> : Record<runtime::protocol::SkillTrustParams> {
  using T = runtime::protocol::SkillTrustParams;
  static constexpr std::string_view name = "SkillTrustParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // trusted must be stated for the same reason: the struct's false would otherwise turn an
  // incomplete request into a withdrawal of trust.
  static constexpr auto fields() {
    return std::make_tuple(required("project_id", &T::project_id), required("trusted", &T::trusted));
  }
};

template <>
struct Codec<runtime::protocol::SkillTrustStatusParams> : Record<runtime::protocol::SkillTrustStatusParams> {
  using T = runtime::protocol::SkillTrustStatusParams;
  static constexpr std::string_view name = "SkillTrustStatusParams";
  // A request that also carries trusted is refused here, which keeps a status query from being
  // confused with SkillTrustParams.
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("project_id", &T::project_id)); }
};

template <>
struct Codec<runtime::protocol::SkillGitInspectParams> : Record<runtime::protocol::SkillGitInspectParams> {
  using T = runtime::protocol::SkillGitInspectParams;
  static constexpr std::string_view name = "SkillGitInspectParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Without reference the member stays empty, which remains distinct from an empty string that was
  // sent.
  static constexpr auto fields() {
    return std::make_tuple(required("url", &T::url), optional("reference", &T::reference));
  }
};

template <>
struct Codec<runtime::protocol::SkillGitInstallParams> : Record<runtime::protocol::SkillGitInstallParams> {
  using T = runtime::protocol::SkillGitInstallParams;
  static constexpr std::string_view name = "SkillGitInstallParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // skill_ids has to be present even when the list is empty; a missing key is not read as an empty
  // list.
  static constexpr auto fields() {
    return std::make_tuple(required("operation_id", &T::operation_id), required("skill_ids", &T::skill_ids));
  }
};

template <>
struct Codec<runtime::protocol::SkillOperationParams> : Record<runtime::protocol::SkillOperationParams> {
  using T = runtime::protocol::SkillOperationParams;
  static constexpr std::string_view name = "SkillOperationParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("operation_id", &T::operation_id)); }
};

}  // namespace kovra::json
