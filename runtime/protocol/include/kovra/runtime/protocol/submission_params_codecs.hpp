/*
 * Gives the Record base the key tables of the submission and resource records. Settings and
 * Permissions inside a submission go through the same codecs as in a run request, so a change to
 * those affects both. Unknown keys are refused in each table, and entries marked optional match
 * the std::optional members.
 */
#pragma once
// Field tables of the records in submission_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/protocol/submission_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::ConversationSubmitParams> : Record<runtime::protocol::ConversationSubmitParams> {
  using T = runtime::protocol::ConversationSubmitParams;
  static constexpr std::string_view name = "ConversationSubmitParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The smallest submission holds prompt, permissions and submission_id; the other six keys may be
  // absent. The order follows this struct and differs from RunStartParams, which begins with
  // project_id, so the two tables are not interchangeable.
  static constexpr auto fields() {
    return std::make_tuple(optional("conversation_id", &T::conversation_id), required("prompt", &T::prompt),
                           required("permissions", &T::permissions), optional("settings", &T::settings),
                           optional("resume_run_id", &T::resume_run_id), optional("project_id", &T::project_id),
                           required("submission_id", &T::submission_id), optional("run_id", &T::run_id),
                           optional("kind", &T::kind));
  }
};

template <>
struct Codec<runtime::protocol::SubmissionIdParams> : Record<runtime::protocol::SubmissionIdParams> {
  using T = runtime::protocol::SubmissionIdParams;
  static constexpr std::string_view name = "SubmissionIdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("submission_id", &T::submission_id)); }
};

template <>
struct Codec<runtime::protocol::SubmissionRetryParams> : Record<runtime::protocol::SubmissionRetryParams> {
  using T = runtime::protocol::SubmissionRetryParams;
  static constexpr std::string_view name = "SubmissionRetryParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // A retry needs both ids; attempt_id without its submission_id is refused, and so is the
  // reverse.
  static constexpr auto fields() {
    return std::make_tuple(required("submission_id", &T::submission_id), required("attempt_id", &T::attempt_id));
  }
};

template <>
struct Codec<runtime::protocol::ResourceGetParams> : Record<runtime::protocol::ResourceGetParams> {
  using T = runtime::protocol::ResourceGetParams;
  static constexpr std::string_view name = "ResourceGetParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Both keys are required, so a resource can't be asked for without naming its conversation.
  static constexpr auto fields() {
    return std::make_tuple(required("conversation_id", &T::conversation_id), required("id", &T::id));
  }
};

}  // namespace kovra::json
