// Helper release: a stop of a conversation's run reaches the helper agents it started, and theirs.

#include "kovra/runtime/store/helper_release.hpp"

#include <set>

#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

}  // namespace

// Stops an agent session by its conversation id and follows helper links downward, so a stop also
// covers the helpers a conversation started. Stopping one session collects its unfinished runs,
// drops its pending inbox entries, requests a stop of those runs and cancels its live links; the
// walk over helpers repeats that step for each session it reaches. The code here opens no
// transaction of its own, so a caller that needs all updates to land together must supply one.
Result<std::vector<std::string>> stop_agent_session(sqlite::Database& db, std::string_view session) {
  // Collected before a stop is requested, so the returned ids are the runs unfinished on entry,
  // whatever status the requests leave behind.
  KOVRA_TRY(auto runs, detail::texts(db,
                                     "SELECT id FROM runs WHERE conversation_id=?1 AND status IN "
                                     "('running','waiting_approval','waiting_user','waiting_runtime') ORDER BY rowid",
                                     session));
  KOVRA_TRY_VOID(store::detail::exec(
      db, "UPDATE agent_inbox SET state='dropped' WHERE child_session=?1 AND state='pending'", session));
  for (const auto& run : runs) KOVRA_TRY_VOID(store::run_recovery::request_stop(db, run));
  // A link in another state keeps it, so a settled outcome is not rewritten as cancelled.
  KOVRA_TRY_VOID(store::detail::exec(
      db, "UPDATE agent_links SET state='cancelled' WHERE child_session=?1 AND state IN ('running','idle')",
      session));
  return runs;
}

Result<void> release_helpers(sqlite::Database& db, std::string_view conversation_id) {
  std::vector<std::string> stack{std::string(conversation_id)};
  // Seeding the set with the root keeps a link that leads back to it from stopping the root here;
  // stop_agent handles the root itself.
  std::set<std::string> visited{std::string(conversation_id)};
  while (!stack.empty()) {
    const std::string parent = std::move(stack.back());
    stack.pop_back();
    // Link state is not filtered: helpers below an already cancelled or finished link are still
    // reached.
    KOVRA_TRY(auto helpers, detail::texts(db,
                                          "SELECT child_session FROM agent_links WHERE parent_session=?1 AND "
                                          "kind='helper'",
                                          parent));
    for (auto& helper : helpers) {
      // A helper linked twice, or part of a cycle, is stopped once, which also guarantees that the
      // loop ends.
      if (!visited.insert(helper).second) continue;
      KOVRA_TRY(const auto stopped, stop_agent_session(db, helper));
      (void)stopped;
      stack.push_back(std::move(helper));
    }
  }
  return ok();
}

Result<std::vector<std::string>> stop_agent(sqlite::Database& db, std::string_view conversation_id) {
  // The id must be the child side of some link; otherwise the call is refused before anything is
  // changed.
  KOVRA_TRY(auto linked, store::detail::bound(db, "SELECT 1 FROM agent_links WHERE child_session=?1", conversation_id));
  KOVRA_TRY(const bool found, linked.step());
  if (!found) return Error("agent_not_found", std::string(kAgentNotFound));
  KOVRA_TRY(auto runs, stop_agent_session(db, conversation_id));
  // The helpers' run ids are discarded, so the returned list names the conversation's own runs
  // only.
  KOVRA_TRY_VOID(release_helpers(db, conversation_id));
  return runs;
}

}  // namespace kovra::runtime::store
