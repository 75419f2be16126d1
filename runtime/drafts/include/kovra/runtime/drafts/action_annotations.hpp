#pragma once
// The rules every action of a Studio core must keep in its declaration, beyond what MCP asks: the
// members the runtime, the desktop app and the agent read to decide who may call an action,
// whether the person confirms it, whether it can be undone and which inputs demonstrate it. A
// validation applies them to each action its core lists; each broken rule is one finding of the
// stage "core".

#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::drafts {

// Every rule is judged, in a fixed order, and never stops early: a problem per broken rule, but
// only a warning for a caller other than "user" (the value is ignored, nothing breaks). The stage
// "core" is created even when the action keeps every rule.
void check_action_annotations(ValidationReport& report, const tools_mcp::CatalogTool& action);

}  // namespace kovra::runtime::drafts
