#pragma once
// Provider-safe tool names: a few providers reserve a tool name for their own hosted tool, so a
// client tool of that name travels under a name of ours and is read back under its own.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::wire_tools {

inline constexpr std::string_view kUnadvertised = "unadvertised_wire_tool_identity";

class Names {
 public:
  Names() = default;
  Names(std::string_view model_scope, const std::vector<agent_types::ToolDefinition>& tools);

  // The name a tool is declared under.
  std::string wire(std::string_view id) const;
  // The tool id of a name the provider reported; a reserved name that was given a wire name is
  // refused.
  Result<std::string> canonical(std::string_view name) const;

  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;  // canonical id -> wire name
};

}  // namespace kovra::agent_model::wire_tools
