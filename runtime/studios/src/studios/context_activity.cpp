// The activity texts of a run's Studio contexts.

#include "kovra/runtime/studios/context_activity.hpp"

#include <optional>
#include <string_view>

namespace kovra::runtime::studios {
namespace {

std::optional<std::string> text_member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

const json::Value* member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

// A reason inside the capped result wins over one on the state itself: the call completed, but
// what it answered was left out.
std::string state_text(const json::Value* state) {
  // A shared JSON null stands in for a missing state, so that it takes the same path as a state
  // without an action.
  static const json::Value kNone;
  const json::Value& held = state != nullptr ? *state : kNone;
  const auto action = text_member(held, "action");
  if (!action) return "không có hành động ngữ cảnh";
  std::optional<std::string> reason;
  // The two places are tried in turn: an `omitted` text inside `result` first, then one on the
  // state. Without either, the text names only the action.
  if (const auto* result = member(held, "result")) reason = text_member(*result, "omitted");
  if (!reason) reason = text_member(held, "omitted");
  if (reason) return "bỏ trạng thái từ " + *action + " (" + *reason + ")";
  return "trạng thái từ " + *action;
}

// Counts the top-level members of the data object; anything that isn't an object counts as 0.
std::size_t store_count(const json::Value* data) {
  if (data == nullptr || !data->is_object()) return 0;
  return data->as_object().size();
}

std::string selection_text(const json::Value* selection) {
  if (selection == nullptr) return {};
  const auto label = text_member(*selection, "label");
  // The separator belongs to this text, so a missing label adds nothing at all to the line.
  return label ? " · đang chọn " + *label : std::string();
}

}  // namespace

ContextActivity context_activity(const json::Value& context) {
  ContextActivity out;
  out.title = "Đã nạp ngữ cảnh " + text_member(context, "studio").value_or("");
  // A state with action "list" and nothing omitted, two data members and a selection labelled "A"
  // give "trạng thái từ list · 2 kho dữ liệu · đang chọn A".
  out.detail = state_text(member(context, "state")) + " · " + std::to_string(store_count(member(context, "data"))) +
               " kho dữ liệu" + selection_text(member(context, "selection"));
  return out;
}

}  // namespace kovra::runtime::studios
