// The user-only rule for Studio actions.

#include "kovra/runtime/mcp/user_only.hpp"

namespace kovra::runtime::mcp {

bool is_user_only(std::string_view server_id, const json::Value& meta) {
  if (!server_id.starts_with("studio-")) return false;
  const auto* fields = meta.if_object();
  const auto* caller = fields != nullptr ? fields->if_contains("kovra.studio/caller") : nullptr;
  return caller != nullptr && caller->is_string() && caller->as_string() == "user";
}

}  // namespace kovra::runtime::mcp
