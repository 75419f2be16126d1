// The system text of a model request.
#include "kovra/agent_core/planner_system.hpp"

namespace kovra::agent_core::planner {

std::string system_text(std::string_view instructions, std::string_view skills) {
  std::string out;
  out.reserve(instructions.size() + skills.size() + 2 + kRunProtocol.size());
  out += instructions;
  out += skills;
  out += "\n\n";
  out += kRunProtocol;
  return out;
}

}  // namespace kovra::agent_core::planner
