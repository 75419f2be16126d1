// Child agents as the journal reads them back: the link between a child conversation and the one
// that started it, the agents a conversation started, and the reports waiting for a parent; and
// the stop of one agent with the helpers below it.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/helper_release.hpp"

namespace kovra::runtime::journal {
namespace {

using agent_types::agents::AgentReport;

// Reduces the store's record to the link the port exposes. A failed read stays an error and a
// missing link stays an empty success, so callers can tell "no such link" from "could not look".
Result<std::optional<ports::AgentLink>> link_only(Result<std::optional<store::agent_links::StoredLink>> found) {
  if (!found) return std::move(found).error();
  if (!*found) return std::optional<ports::AgentLink>();
  return std::optional<ports::AgentLink>(std::move((*found)->link));
}

}  // namespace

// The only write among these operations, hence a transaction and the event feed: if stopping the
// agent fails, the changes made up to then are undone together.
Task<Result<std::vector<std::string>>> RuntimeJournal::release_helpers(std::string child_session) {
  return job(JobKind::transaction,
             [child = std::move(child_session)](store::Store::Locked& store, store::EventFeed& feed) {
               return store::stop_agent(store, feed, child);
             });
}

Task<Result<std::vector<ports::ChildAgent>>> RuntimeJournal::child_links(std::string parent_session) {
  // A plain job, since it only reads. The session id is moved into the closure because the job may
  // still run after the caller has stopped waiting.
  return job(JobKind::plain, [parent = std::move(parent_session)](store::Store::Locked& store, store::EventFeed&)
                                 -> Result<std::vector<ports::ChildAgent>> {
    return store::agent_links::child_links(store.connection(), parent);
  });
}

// Looks the link up by the tool call that made it, where `link_of_child` starts from the child's
// own session; both give an empty result when nothing is found.
Task<Result<std::optional<ports::AgentLink>>> RuntimeJournal::link_of_invocation(std::string invocation_id) {
  return job(JobKind::plain, [id = std::move(invocation_id)](store::Store::Locked& store, store::EventFeed&) {
    return link_only(store::agent_links::find_link_of_invocation(store.connection(), id));
  });
}

Task<Result<std::optional<ports::AgentLink>>> RuntimeJournal::link_of_child(std::string session_id) {
  return job(JobKind::plain, [id = std::move(session_id)](store::Store::Locked& store, store::EventFeed&) {
    return link_only(store::agent_links::find_link(store.connection(), id));
  });
}

// Passes the store's answer on unchanged, so an empty result is a success and not an error.
Task<Result<std::optional<std::string>>> RuntimeJournal::parent_awaiting(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::agent_links::parent_awaiting_report(store.connection(), run_id);
  });
}

Task<Result<std::vector<AgentReport>>> RuntimeJournal::pending_reports(std::string parent_session) {
  return job(JobKind::plain, [parent = std::move(parent_session)](store::Store::Locked& store, store::EventFeed&) {
    return store::agent_links::pending_reports(store.connection(), parent);
  });
}

}  // namespace kovra::runtime::journal
