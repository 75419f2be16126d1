// The user-only rule for Studio actions.

#include "kovra/runtime/mcp/user_only.hpp"

namespace kovra::runtime::mcp {

namespace {
// Recognises Studio servers by the prefix of their id and decides which of their tools are kept
// from the agent.
constexpr std::string_view kStudioServerPrefix = "studio-";
}  // namespace

// "studio-abc" gives "abc", and the bare prefix gives an empty view rather than nullopt. The view
// points into the caller's string.
std::optional<std::string_view> studio_install_of(std::string_view server_id) {
  if (!server_id.starts_with(kStudioServerPrefix)) return std::nullopt;
  return server_id.substr(kStudioServerPrefix.size());
}

bool is_user_only(std::string_view server_id, const json::Value& meta) {
  if (!studio_install_of(server_id)) return false;
  const auto* fields = meta.if_object();
  // A missing or non-string caller counts as not user-only.
  const auto* caller = fields != nullptr ? fields->if_contains("kovra.studio/caller") : nullptr;
  return caller != nullptr && caller->is_string() && caller->as_string() == "user";
}

}  // namespace kovra::runtime::mcp
