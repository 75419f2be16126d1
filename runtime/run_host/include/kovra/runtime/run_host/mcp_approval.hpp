#pragma once
// What a call of one of the person's MCP tools shows them: the tool as the catalogue knows it (its
// server, account and connection), the call's arguments in full, and a short list of the fields the
// tool's input schema describes, so a long argument list still fits the approval card.

#include <cstdint>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::run_host {

// The card shows at most this many described fields; `arguments` still holds every one.
inline constexpr std::size_t kMaxShownFields = 40;

// The approval request of a call of `tool` with `arguments`, made under `grant_revision`.
json::Object mcp_request(const tools_mcp::CatalogTool& tool, agent_types::Effect effect, const json::Value& arguments,
                         std::uint64_t grant_revision);

// The policy of one call of an application tool: a tool the person keeps for themselves, or one the
// grant does not list, is denied ("Task permission denied"); reads pass; other effects follow the
// task's mode, a scoped task letting declared writes through and asking about unknown effects.
agent_core::ports::PolicyDecision mcp_call_decision(const tools::ToolSpec& spec, const protocol::Permissions& grant);

}  // namespace kovra::runtime::run_host
