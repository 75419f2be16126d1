#pragma once
// Deferred tools: depending on the model, tools found by a tool search in the middle of a
// conversation are declared up front, announced with "tool_addition" items, or announced as a
// client-executed tool search.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_model/wire_tools.hpp"
#include "kovra/agent_types/context.hpp"

namespace kovra::agent_model::tool_loading {

enum class Mode : std::uint8_t { none = 0, tool_additions = 1, client_tool_search = 2 };

Mode mode(std::string_view model_scope, const std::vector<agent_types::ToolDefinition>& direct);

std::vector<const agent_types::ToolDefinition*> declared(Mode mode,
                                                         const std::vector<agent_types::ToolDefinition>& direct,
                                                         const std::vector<agent_types::ToolDefinition>& deferred);

chat::ToolDeclaration placeholder();

class Additions {
 public:
  Additions(Mode mode, const std::vector<const agent_types::context::Message*>& ordered,
            const std::vector<agent_types::ToolDefinition>& direct,
            const std::vector<agent_types::ToolDefinition>& deferred, const wire_tools::Names& names);

  // Called right after the message at `position` was added to the request.
  void after(std::size_t position);

  std::vector<json::Value> take_pending() { return std::exchange(pending_, {}); }
  bool has_pending() const { return !pending_.empty(); }

 private:
  struct Load {
    std::vector<std::string> names;
    std::string result_id;
  };
  Mode mode_;
  const std::vector<agent_types::ToolDefinition>& deferred_;
  const wire_tools::Names& names_;
  std::vector<json::Value> pending_;
  std::map<std::size_t, Load> loads_;
  std::set<std::string> added_;
};

}  // namespace kovra::agent_model::tool_loading
