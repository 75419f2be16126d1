// Stopping agents: one agent and the helpers below it, or the helpers below a stopped run.

#include "kovra/runtime/store/helper_release.hpp"

#include <set>

#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// Waiting messages are marked dropped, not deleted: the row stays as the record of what the parent
// sent. A link whose run is still live keeps its state until that run ends.
Result<std::vector<std::string>> stop_one_agent(Store::Locked& store, EventFeed& feed, std::string_view session) {
  auto& db = store.connection();
  KOVRA_TRY(auto runs, detail::texts(db,
                                     "SELECT id FROM runs WHERE conversation_id=?1 AND status IN " +
                                         std::string(kLiveRunStatuses) + " ORDER BY rowid",
                                     session));
  for (const auto& run : runs) KOVRA_TRY_VOID(run_recovery::request_stop(db, run));
  KOVRA_TRY_VOID(store::detail::exec(
      db, "UPDATE agent_inbox SET state='dropped' WHERE child_session=?1 AND state='pending'", session));
  KOVRA_TRY_VOID(agent_links::set_state(store, feed, session, agent_core::ports::AgentState::cancelled));
  return runs;
}

// Puts the helpers of `parent` on the stack so that the first of them is taken next.
Result<void> push_helpers(sqlite::Database& db, std::string_view parent, std::vector<std::string>& stack) {
  KOVRA_TRY(auto helpers, detail::texts(db,
                                        "SELECT child_session FROM agent_links WHERE parent_session=?1 AND "
                                        "kind='helper' ORDER BY rowid",
                                        parent));
  stack.insert(stack.end(), std::make_move_iterator(helpers.rbegin()), std::make_move_iterator(helpers.rend()));
  return ok();
}

}  // namespace

Result<void> release_helpers(Store::Locked& store, EventFeed& feed, std::string_view conversation_id) {
  std::vector<std::string> stack;
  KOVRA_TRY_VOID(push_helpers(store.connection(), conversation_id, stack));
  std::set<std::string> visited{std::string(conversation_id)};
  // Depth first: each helper is stopped before the helpers it started, and those before its
  // next sibling.
  while (!stack.empty()) {
    std::string helper = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(helper).second) continue;
    KOVRA_TRY_VOID(stop_one_agent(store, feed, helper));
    KOVRA_TRY_VOID(push_helpers(store.connection(), helper, stack));
  }
  return ok();
}

Result<std::vector<std::string>> stop_agent(Store::Locked& store, EventFeed& feed, std::string_view conversation_id) {
  KOVRA_TRY(const bool linked, store::detail::ask(store.connection(),
                                                  "SELECT EXISTS(SELECT 1 FROM agent_links WHERE child_session=?1)",
                                                  conversation_id));
  if (!linked) return Error::coded("agent_not_found", kAgentNotFound);
  KOVRA_TRY(auto runs, stop_one_agent(store, feed, conversation_id));
  KOVRA_TRY_VOID(release_helpers(store, feed, conversation_id));
  return runs;
}

}  // namespace kovra::runtime::store
