#pragma once
// Stopping the helper agents below a conversation when its run is stopped: every helper session
// at any depth, parents before their children.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Stops one agent session: drops its pending inbox items, records a stop request for each of its
// active runs and marks its link cancelled. Answers the ids of those runs.
Result<std::vector<std::string>> stop_agent_session(sqlite::Database& db, std::string_view session);

inline constexpr std::string_view kAgentNotFound = "No such agent.";

// Stops the agent conversation `conversation_id` and every helper below it; answers the ids of the
// agent's own active runs. A conversation that no agent link names is refused with
// `agent_not_found`. The caller holds the store and its transaction.
Result<std::vector<std::string>> stop_agent(sqlite::Database& db, std::string_view conversation_id);

// Stops every helper session below `conversation_id`. Each session is visited once, so links that
// form a cycle end the walk instead of looping. The caller holds the store and its transaction.
Result<void> release_helpers(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store
