// What each action of a core under trial is called with, and what one call's outcome says.

#include <string>
#include <string_view>

#include "action_members.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/drafts/core_trial.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::drafts {
namespace {

// Plans the calls of a trial from an action's metadata and turns each call's outcome into no
// finding, a warning or a problem. plan_trial_calls marks each call as taken from an example or as
// an empty attempt, and judge_trial_outcome reads that mark to weigh an application error. The
// helpers treat missing or wrongly typed members as absent, so odd metadata changes the plan
// instead of stopping it.
constexpr std::string_view kNoMessage = "không có thông báo";

// A "required" that is missing, not an array or empty means no required arguments: {"required":
// []} gives false.
bool has_required_arguments(const json::Value& schema) {
  const auto* required = member_of(schema, "required");
  return required != nullptr && required->is_array() && !required->get_array().empty();
}

// Only a read the catalog recorded as one: a missing or non-boolean readOnlyHint may write.
bool is_read(const tools_mcp::CatalogTool& action) { return action.effect == agent_types::Effect::read; }

// All three conditions must hold before an action is called without an example: no required
// argument, a recorded read, and the text "none" under kConfirmKey.
bool may_try_empty(const tools_mcp::CatalogTool& action) {
  return !has_required_arguments(action.input_schema) && is_read(action) &&
         is_text(member_of(action.meta, kConfirmKey), "none");
}

// The fallback text keeps the parentheses in the final problem sentence filled when the outcome
// has no textual code.
std::string outcome_code(const json::Value& outcome) {
  const auto* code = member_of(outcome, "code");
  return code != nullptr && code->is_string() ? std::string(code->get_string()) : std::string("không rõ");
}

}  // namespace

std::vector<TrialCall> plan_trial_calls(const tools_mcp::CatalogTool& action) {
  std::vector<TrialCall> out;
  const auto* examples = member_of(action.meta, kExamplesKey);
  // Examples replace the empty call and do not add to it: two examples plan two calls. A missing,
  // non-array or empty list falls through to the empty attempt.
  if (examples != nullptr && examples->is_array() && !examples->get_array().empty()) {
    for (const auto& example : examples->get_array()) out.push_back({example, true});
    return out;
  }
  // When this test fails as well, the returned plan is empty and the action is not called.
  if (may_try_empty(action)) out.push_back({json::Object{}, false});
  return out;
}

std::string untried_warning(const tools_mcp::CatalogTool& action) {
  const std::string key(kExamplesKey);
  // Only a read that is not reserved for the user gets the second wording, which also speaks of
  // needed arguments.
  if (studios::is_user_only_action(action) || !is_read(action)) {
    return action.name + " chưa có ví dụ (" + key + ") nên chưa được chạy thử.";
  }
  return action.name + ", cần tham số nhưng chưa có ví dụ (" + key + ") nên chưa được chạy thử.";
}

std::string application_error_text(const json::Value& outcome) {
  std::string joined;
  const auto* data = member_of(outcome, "data");
  const auto* content = data != nullptr ? member_of(*data, "content") : nullptr;
  if (content != nullptr && content->is_array()) {
    // A flag is used because joined may still be empty after the first text: the parts "" and "a"
    // give " a".
    bool first = true;
    for (const auto& part : content->get_array()) {
      const auto* text = member_of(part, "text");
      if (text == nullptr || !text->is_string()) continue;
      if (!first) joined += ' ';
      joined += text->get_string();
      first = false;
    }
  }
  if (joined.empty()) return std::string(kNoMessage);
  // The limit counts Unicode scalars while resize counts bytes, so prefix_bytes converts it and
  // the cut does not split a character.
  joined.resize(unicode::prefix_bytes(joined, kTrialErrorScalars));
  return joined;
}

void judge_trial_outcome(ValidationReport& report, const std::string& action, const TrialCall& call,
                         const json::Value& outcome) {
  const auto* status = member_of(outcome, "status");
  const auto* is_error = member_of(outcome, "isError");
  const bool errored = is_error != nullptr && is_error->is_bool() && is_error->as_bool();
  // A completed call can still carry isError true, so both are checked. A missing or non-boolean
  // isError counts as no error.
  if (is_text(status, "completed") && !errored) return;
  const std::string arguments = json::to_string(call.arguments);
  if (is_text(member_of(outcome, "code"), tools_mcp::code::kApplicationError)) {
    const std::string text = application_error_text(outcome);
    // The same application error is a problem for an example but only a warning for an empty call,
    // which may simply have found nothing in the empty stores.
    if (call.example) {
      report.problem(kActionsStage, action + " với ví dụ " + arguments + " báo lỗi: " + text);
    } else {
      report.warning(kActionsStage, action + " trên kho trống trả lời: " + text);
    }
    return;
  }
  // Whatever is left, such as a status other than "completed" with another code, is a problem even
  // for an empty call.
  report.problem(kActionsStage, action + " với " + arguments + " không trả lời được (" + outcome_code(outcome) +
                                    "): lõi hỏng hoặc sai giao thức.");
}

}  // namespace kovra::runtime::drafts
