// The declaration rules of one Studio action.

#include "kovra/runtime/drafts/action_annotations.hpp"

#include <string>
#include <string_view>

#include "action_members.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::runtime::drafts {
namespace {

// A missing member and an explicit JSON null count the same, so a `_meta` key set to null is
// treated as not declared.
bool absent_or_null(const json::Value* value) { return value == nullptr || value->is_null(); }

// A title made only of blanks counts as missing, and so does one on annotations that are not an
// object, because member_of gives null there.
bool has_title(const json::Value& annotations) {
  const auto* title = member_of(annotations, "title");
  return title != nullptr && title->is_string() && !unicode::is_blank(title->get_string());
}

// Null gives false, so confirm must be declared, unlike the three `_meta` members read below.
bool is_confirm_value(const json::Value* value) {
  return is_text(value, "none") || is_text(value, "approval") || is_text(value, "proposal");
}

// An empty list passes, while `[{"a": 1}, 3]` fails at its second element. The objects are not
// compared with the input schema here.
bool is_example_list(const json::Value* value) {
  if (absent_or_null(value)) return true;
  if (!value->is_array()) return false;
  for (const auto& example : value->get_array()) {
    if (!example.is_object()) return false;
  }
  return true;
}

// Rules 5 to 7 read the `_meta` object itself; an action without one reports only on confirm.
void check_meta_members(ValidationReport& report, const std::string& name, const json::Value& meta) {
  const auto* undoable = member_of(meta, kUndoableKey);
  if (!absent_or_null(undoable) && !undoable->is_bool()) {
    report.problem(kCoreStage, name + ": " + std::string(kUndoableKey) + " phải là true hoặc false.");
  }
  const auto* caller = member_of(meta, kCallerKey);
  if (!absent_or_null(caller) && !is_text(caller, "user")) {
    report.warning(kCoreStage,
                   name + ": " + std::string(kCallerKey) + " chỉ có nghĩa với \"user\"; giá trị khác bị bỏ qua.");
  }
  if (!is_example_list(member_of(meta, kExamplesKey))) {
    report.problem(kCoreStage, name + ": " + std::string(kExamplesKey) + " phải là danh sách các object đầu vào.");
  }
}

}  // namespace

// Every rule runs whatever the earlier ones found, so one action can collect several findings.
// Opening the stage first makes it appear in the report even when nothing is wrong.
void check_action_annotations(ValidationReport& report, const tools_mcp::CatalogTool& action) {
  report.stage(kCoreStage);
  const std::string& name = action.name;
  if (!has_title(action.annotations)) {
    report.problem(kCoreStage, name + " thiếu annotations.title (tên hiện cho người dùng).");
  }
  if (!is_text(member_of(action.input_schema, "type"), "object")) {
    report.problem(kCoreStage, name + ": inputSchema phải là một object.");
  }
  const auto* read_only = member_of(action.annotations, "readOnlyHint");
  // Both true and false satisfy this rule; what fails is leaving the question open or answering
  // with something other than a boolean.
  if (read_only == nullptr || !read_only->is_bool()) {
    report.problem(kCoreStage, name + " chưa nói là đọc hay ghi (annotations.readOnlyHint).");
  }
  if (!is_confirm_value(member_of(action.meta, kConfirmKey))) {
    report.problem(kCoreStage, name + ": " + std::string(kConfirmKey) + " phải là none, approval hoặc proposal.");
  }
  if (action.meta.is_object()) check_meta_members(report, name, action.meta);
}

}  // namespace kovra::runtime::drafts
