// The agent links as collaborators of the run operations: a run that starts takes its
// conversation's waiting reports, and a run that ends keeps its child's link in step. For callers
// that finish runs through the state database's own sweep, such as the recovery at start-up.

#include "kovra/runtime/store/agent_links.hpp"

namespace kovra::runtime::store::agent_links {

Collaborators with_agent_links(Store::Locked& store, EventFeed& feed, Collaborators base) {
  base.run_started = [&store, &feed](sqlite::Database&, std::string_view conversation_id, std::string_view run_id) {
    return run_started(store, feed, conversation_id, run_id);
  };
  base.run_ended = [&store, &feed](sqlite::Database&, std::string_view run_id, std::string_view status) {
    return run_ended(store, feed, run_id, status);
  };
  return base;
}

}  // namespace kovra::runtime::store::agent_links
