#pragma once
// What the page and the agent share about a Studio core's actions: the summary the desktop shows
// of one action, who may call it, the `studio.state.changed` event after a call that may have
// changed the Studio's state, and the size cap put on a value before it is kept with a run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::studios {

// id, name, title, description, read_only, confirm, undoable, long_running, user_only, context.
json::Object action_summary(const tools_mcp::CatalogTool& tool);

// An action of a Studio core whose `_meta` names the caller "user": the page may run it, the agent
// never sees it.
bool is_user_only_action(const tools_mcp::CatalogTool& tool);
inline bool agent_may_call(const tools_mcp::CatalogTool& tool) { return !is_user_only_action(tool); }

// The data of `studio.state.changed` after a completed call of `tool` ({id, action, caller,
// revision, proposal}), or none for a read that is not a proposal. `result` is the call's record;
// the revision and the proposal come from its data's `structuredContent`.
std::optional<json::Object> state_changed_event(std::string_view install_id, const tools_mcp::CatalogTool& tool,
                                                std::string_view caller, const json::Value& result);

// Publishes the event state_changed_event gives, when it gives one.
async::Task<void> notify_state_changed(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                       tools_mcp::CatalogTool tool, std::string caller, json::Value result);

// The value itself while its compact text is at most `limit` bytes; otherwise
// {"omitted":"too_large","bytes":…,"limit":…}.
json::Value cap_value(json::Value value, std::uint64_t limit);

}  // namespace kovra::runtime::studios
