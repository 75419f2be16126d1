#pragma once
// Stopping agents on the state database: one agent with every helper below it, or the helpers
// below a conversation whose run is stopped. Both go down the helper links depth first and stop
// each agent the same way: a stop request for each of its live runs, its waiting inbox messages
// dropped, and its link cancelled once no run of it is live any more (a live run's end sets the
// link's state instead).

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kAgentNotFound = "No such agent.";

// Stops the agent conversation `conversation_id` and every helper below it; answers the ids of the
// agent's own runs that were live. A conversation that no agent link names is refused with
// `agent_not_found`. Runs inside the caller's transaction; "agent.state" goes out through `feed`.
Result<std::vector<std::string>> stop_agent(Store::Locked& store, EventFeed& feed, std::string_view conversation_id);

// Stops every helper below `conversation_id`, not the conversation itself. Each session is visited
// once, so links that form a cycle end the walk instead of looping. Runs inside the caller's
// transaction.
Result<void> release_helpers(Store::Locked& store, EventFeed& feed, std::string_view conversation_id);

}  // namespace kovra::runtime::store
