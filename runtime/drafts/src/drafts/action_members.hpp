#pragma once
// Reading the members of a Studio action's record (and of a call's outcome) that the checks
// look at: a member of an object that may not be one, and an exact text.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kConfirmKey = "kovra.studio/confirm";
inline constexpr std::string_view kUndoableKey = "kovra.studio/undoable";
inline constexpr std::string_view kCallerKey = "kovra.studio/caller";
inline constexpr std::string_view kExamplesKey = "kovra.studio/examples";

inline const json::Value* member_of(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

inline bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

}  // namespace kovra::runtime::drafts
