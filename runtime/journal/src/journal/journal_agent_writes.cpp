// The journal's child-agent writes: spawning a child, messages to it and the runs that take them,
// notices and report flags, the resumption of an interrupted helper, the parent's run for its
// waiting reports, and a conversation's fork. Each write is one job in one transaction, so a
// refused or failed operation leaves no row and sends no event.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/agent_links.hpp"

namespace kovra::runtime::journal {
namespace {

namespace links = store::agent_links;

// An empty list becomes no scope at all, so the store operations below never receive a scope with
// no paths in it.
std::optional<std::vector<std::string>> scope_of(std::vector<std::string> paths) {
  if (paths.empty()) return std::nullopt;
  return paths;
}

// Begins runs for the agent operations: after the given run, else after the conversation's latest.
links::BeginRun begin_in(store::Store::Locked& store, store::EventFeed& feed, const JobHosts& hosts) {
  // The closure holds references to the job's store, feed and hosts, so it must be used up inside
  // that job and never kept. Beginning the run through them puts it in the same transaction as the
  // rows that caused it.
  return [&store, &feed, &hosts](agent_types::RunInput input,
                                std::optional<std::string> after) -> Result<ports::RunRecord> {
    if (!after) {
      // Must come before `input` is moved away below, because it reads the session id from it.
      KOVRA_TRY(after, links::latest_run_id(store.connection(), input.session_id));
    }
    return begin_run_after(store, feed, std::move(input), after, hosts);
  };
}

// Loads over the job's own connection, so it also sees rows written earlier in the same
// transaction. It holds references too and must not outlive the job.
links::LoadRun load_in(store::Store::Locked& store, const JobHosts& hosts) {
  return [&store, &hosts](std::string_view run_id) { return load_run_record(store.connection(), run_id, hosts); };
}

}  // namespace

// The first argument is ignored; what the store needs is in the request.
Task<Result<ports::SpawnedAgent>> RuntimeJournal::spawn_agent(std::string, agent_core::agents::SpawnRequest request) {
  auto spawn = [request = std::move(request)](store::Store::Locked& store, store::EventFeed& feed,
                                              const JobHosts& hosts) -> Result<ports::SpawnedAgent> {
    // The link, the child's run and their rows commit together: if beginning or loading the run
    // fails, no child is left without one.
    KOVRA_TRY(auto spawned, links::spawn(store, feed, request, begin_in(store, feed, hosts), load_in(store, hosts)));
    return ports::SpawnedAgent{std::move(spawned.link.link), std::move(spawned.run), spawned.created};
  };
  // A hosted job rather than a plain `job`, because beginning or loading a run needs the shared
  // hosts.
  return hosted_job(db_, hosts_, JobKind::transaction, true, std::move(spawn));
}

Task<Result<ports::MessageDelivery>> RuntimeJournal::message_agent(agent_core::agents::MessageRequest request) {
  return job(JobKind::transaction, [request = std::move(request)](store::Store::Locked& store, store::EventFeed& feed)
                                       -> Result<ports::MessageDelivery> {
    KOVRA_TRY(auto outcome, links::message_agent(store, feed, request));
    ports::MessageDelivery delivery;
    // The two fields exclude each other. A queued message sets `current_run` and leaves `stop_run`
    // empty; otherwise `current_run` is false and `stop_run` takes whatever run the store named.
    delivery.current_run = outcome.queued;
    if (!outcome.queued) delivery.stop_run = std::move(outcome.run);
    return delivery;
  });
}

// Taking the messages and beginning the run that answers them is one transaction, so a run that
// fails to begin leaves the messages waiting in the inbox.
Task<Result<std::optional<ports::RunRecord>>> RuntimeJournal::take_inbox(agent_types::RunInput next,
                                                                        std::vector<std::string> write_scope) {
  auto take = [next = std::move(next), scope = scope_of(std::move(write_scope))](
                  store::Store::Locked& store, store::EventFeed& feed, const JobHosts& hosts) {
    return links::take_inbox(store, feed, next, scope, begin_in(store, feed, hosts));
  };
  return hosted_job(db_, hosts_, JobKind::transaction, true, std::move(take));
}

Task<Result<std::optional<agent_types::agents::AgentReport>>> RuntimeJournal::fail_inbox(std::string child_session,
                                                                                          std::string code) {
  // Needs no hosts, since no run is begun here: the inbox is closed with `code` and any resulting
  // report is returned.
  return job(JobKind::transaction, [child = std::move(child_session), code = std::move(code)](
                                       store::Store::Locked& store, store::EventFeed& feed) {
    return links::fail_inbox(store, feed, child, code);
  });
}

Task<Result<ports::NoticeDelivery>> RuntimeJournal::record_report(agent_core::agents::NoticeRequest request) {
  return job(JobKind::transaction, [request = std::move(request)](store::Store::Locked& store, store::EventFeed& feed)
                                       -> Result<ports::NoticeDelivery> {
    KOVRA_TRY(auto outcome, links::record_report(store, feed, request.invocation, request.run, request.text));
    ports::NoticeDelivery delivery;
    // `start_parent` is filled only when the parent has no run going. It is a request to the
    // caller: this job records the notice but begins no run itself.
    if (!outcome.parent_running) delivery.start_parent = std::move(outcome.report.parent_session);
    return delivery;
  });
}

// An absent `report` is handed to the store as absent, which is not the same as false.
Task<Result<void>> RuntimeJournal::set_agent_report(std::string child_session, std::optional<bool> report,
                                                    bool report_next) {
  return job(JobKind::transaction, [child = std::move(child_session), report, report_next](
                                       store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    // Only success or failure matters to the caller, so the updated link is dropped.
    KOVRA_TRY(const auto link, links::set_agent_report(store, feed, child, report, report_next));
    (void)link;
    return ok();
  });
}

// Follows the pattern of `take_inbox`: withdrawing the reports and beginning the resumed run
// succeed or fail together.
Task<Result<std::optional<ports::RunRecord>>> RuntimeJournal::withdraw_reports(agent_types::RunInput resume,
                                                                              std::vector<std::string> write_scope) {
  auto withdraw = [resume = std::move(resume), scope = scope_of(std::move(write_scope))](
                      store::Store::Locked& store, store::EventFeed& feed, const JobHosts& hosts) {
    return links::withdraw_reports(store, feed, resume, scope, begin_in(store, feed, hosts));
  };
  return hosted_job(db_, hosts_, JobKind::transaction, true, std::move(withdraw));
}

// Takes no write scope, unlike the two operations that begin a child's run. If the parent's run
// cannot begin, the reports stay unconsumed and can be tried again.
Task<Result<std::optional<ports::RunRecord>>> RuntimeJournal::consume_reports(agent_types::RunInput next) {
  auto consume = [next = std::move(next)](store::Store::Locked& store, store::EventFeed& feed, const JobHosts& hosts) {
    return links::consume_reports(store, feed, next, begin_in(store, feed, hosts), load_in(store, hosts));
  };
  return hosted_job(db_, hosts_, JobKind::transaction, true, std::move(consume));
}

// This and the two reads after it take no session: they look across the whole database, change
// nothing and so need no transaction.
Task<Result<std::vector<std::string>>> RuntimeJournal::children_with_reports() {
  return job(JobKind::plain, [](store::Store::Locked& store, store::EventFeed&) {
    return links::children_with_reports(store.connection());
  });
}

Task<Result<std::vector<std::string>>> RuntimeJournal::children_with_inbox() {
  return job(JobKind::plain, [](store::Store::Locked& store, store::EventFeed&) {
    return links::children_with_inbox(store.connection());
  });
}

Task<Result<std::vector<std::string>>> RuntimeJournal::parents_with_reports() {
  return job(JobKind::plain, [](store::Store::Locked& store, store::EventFeed&) {
    return links::parents_with_reports(store.connection());
  });
}

// The engine forks a whole conversation: live runs of the source are copied as interrupted.
Task<Result<void>> RuntimeJournal::fork_conversation(std::string source_session, std::string new_session) {
  // The feed is left unnamed because the fork announces nothing; it needs only the connection. As
  // a transaction, a fork that fails midway leaves no partly copied conversation.
  return job(JobKind::transaction, [source = std::move(source_session), target = std::move(new_session)](
                                       store::Store::Locked& store, store::EventFeed&) {
    return links::fork(store.connection(), links::ForkRequest{source, std::nullopt, target, true});
  });
}

}  // namespace kovra::runtime::journal
