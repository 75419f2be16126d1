#pragma once
// How the agent tools read their arguments and turn a failure into a refusal. A value of the wrong
// JSON type counts as absent.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/json.hpp"

namespace kovra::agent_core::agents::arguments {

inline const json::Value* member(const json::Value& arguments, std::string_view key) {
  const auto* object = arguments.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

inline std::optional<std::string> optional_text(const json::Value& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

inline std::string text(const json::Value& arguments, std::string_view key) {
  return optional_text(arguments, key).value_or(std::string());
}

// A refusal carried by the error keeps its own code and reason; any other error is refused with
// `code` and its message.
inline ToolResult refused(const Error& error, std::string_view code) {
  if (auto refusal = engine::as_agent_refusal(error)) return rejected(refusal->code, refusal->reason);
  return rejected(code, error.message);
}

}  // namespace kovra::agent_core::agents::arguments
