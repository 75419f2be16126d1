// The two layouts' names.

#include "kovra/agent_history/layout.hpp"

namespace kovra::agent_history {
namespace {

constexpr LayoutNames kDesktop{"desktop", "conversation_id", "transcript", "runs", "tool_invocations", "tool",
                               "tool_outputs", "payload"};
constexpr LayoutNames kStandalone{"standalone",      "session_id",
                                  "core_entries",    "core_runs",
                                  "core_invocations", "json_extract(payload,'$.tool.id')",
                                  "core_blobs",      "data"};

}  // namespace

const LayoutNames& names(IndexLayout layout) noexcept {
  return layout == IndexLayout::desktop ? kDesktop : kStandalone;
}

}  // namespace kovra::agent_history
