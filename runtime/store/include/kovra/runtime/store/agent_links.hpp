#pragma once
// Child agents on the state database: the link between a child conversation and the run that
// started it, the reports a child sends its parent, the messages a parent sends its child and the
// copies of a conversation a fork makes. Every operation runs on the caller's locked connection
// and inside the caller's transaction; those that publish events hand them to the feed, which
// delivers them only after that transaction committed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/agent_requests.hpp"
#include "kovra/agent_core/ports_records.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::agent_links {

using AgentLink = agent_core::ports::AgentLink;
using AgentReport = agent_types::agents::AgentReport;
using RunRecord = agent_core::ports::RunRecord;

// Begins a run for the input after the conversation's latest run (or after the given base run)
// and answers it as the engine loads it. The journal supplies it: beginning a run publishes
// "run.started" and fills the run's configuration, which is the journal's work.
using BeginRun = std::function<Result<RunRecord>(agent_types::RunInput input, std::optional<std::string> after)>;
// Loads a stored run as the engine sees it.
using LoadRun = std::function<Result<RunRecord>(std::string_view run_id)>;

// A link row with its creation time, which the engine's record does not carry.
struct StoredLink {
  AgentLink link;
  std::int64_t created_at = 0;
};

inline constexpr std::string_view kChildLinkMissing = "Child link missing";
inline constexpr std::string_view kCallNotJournaled = "The call that starts the agent is not in its run's journal";

// ---- records, refusals and events

// The refusal of a request about an agent the conversation does not have, as the engine reads
// refusals back (agent_core::engine::agent_refusal).
Error agent_not_found();
// The system clock in Unix milliseconds; 0 before 1970.
std::int64_t now_ms();
std::string write_scope_text(const std::vector<std::string>& paths);
// The link's JSON form: `write_scope` and `agent` left out when absent.
json::Value link_json(const StoredLink& link);

Result<std::optional<StoredLink>> find_link(sqlite::Database& db, std::string_view child_session);
Result<std::optional<StoredLink>> find_link_of_invocation(sqlite::Database& db, std::string_view invocation_id);
// The links of a parent's children, in the order they were made.
Result<std::vector<StoredLink>> children_of(sqlite::Database& db, std::string_view parent_session);

// Publishes one agent event in the conversation of `run_id`; an unknown run fails.
Result<void> emit_event(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view kind,
                        const json::Value& data);

// ---- shared run lookups and link changes

struct ActiveRun {
  std::string id;
  bool stop_requested = false;
};

// The conversation's live run, a running one before a waiting one, then the newest.
Result<std::optional<ActiveRun>> active_run(sqlite::Database& db, std::string_view conversation_id);
// The conversation's newest run; none when it has no run.
Result<std::optional<std::string>> latest_run_id(sqlite::Database& db, std::string_view conversation_id);
Result<bool> has_pending_inbox(sqlite::Database& db, std::string_view child_session);
// Whether the run is one a parent agent runs for its helpers' reports.
Result<bool> is_parent_run(sqlite::Database& db, std::string_view run_id);
// The parent whose pending report the run owes: the run's own report, or one it released and
// that waits because the run failed or was interrupted; none when it owes none.
Result<std::optional<std::string>> parent_awaiting_report(sqlite::Database& db, std::string_view run_id);
// The reports waiting for the parent, in the order they were sent.
Result<std::vector<AgentReport>> pending_reports(sqlite::Database& db, std::string_view parent_session);
// The failure of a helper's run written into its run report, so its parent reads why; a run
// without a report is left alone.
Result<void> set_run_report_error(sqlite::Database& db, std::string_view run_id, std::string_view message);
// Queues the stored report into the run as an `agent_report` input and marks it queued.
Result<void> queue_report(sqlite::Database& db, std::string_view report_id, std::string_view run_id);
// Moves a running link without a live run to `cancelled` or `failed` (anything else than
// `cancelled` writes `failed`) and publishes "agent.state"; otherwise changes nothing.
Result<void> set_state(Store::Locked& store, EventFeed& feed, std::string_view child_session,
                       agent_core::ports::AgentState state);
// Refuses a scope that overlaps a running sibling's (other than `excluded`).
Result<void> check_write_scope(sqlite::Database& db, std::string_view parent_session, std::string_view excluded,
                               const std::vector<std::string>& candidates);
Result<void> set_write_scope(sqlite::Database& db, std::string_view child_session,
                             const std::optional<std::vector<std::string>>& paths);
// Helpers left interrupted whose interrupted run's report still waits, in link order.
Result<std::vector<std::string>> children_with_reports(sqlite::Database& db);
// Children with pending inbox messages and no live run.
Result<std::vector<std::string>> children_with_inbox(sqlite::Database& db);
// Parents with pending reports and no live run.
Result<std::vector<std::string>> parents_with_reports(sqlite::Database& db);
// A run was begun in the conversation: its waiting reports are queued into it, and a child's link
// that was not running becomes running.
Result<void> run_started(Store::Locked& store, EventFeed& feed, std::string_view conversation_id,
                         std::string_view run_id);

// ---- spawn

struct SpawnOutcome {
  StoredLink link;
  RunRecord run;
  bool created = false;
};

// Creates the child, its first run and its link; the same invocation again answers the child it
// created. The child's grant must not be wider than the parent run's.
Result<SpawnOutcome> spawn(Store::Locked& store, EventFeed& feed, const agent_core::agents::SpawnRequest& request,
                           const BeginRun& begin, const LoadRun& load);

// ---- messages and inbox

struct MessageOutcome {
  bool queued = false;            // delivered into the child's run `run`
  std::optional<std::string> run;  // the receiving run, or the run an interrupt stopped
};

Result<MessageOutcome> message_agent(Store::Locked& store, EventFeed& feed,
                                     const agent_core::agents::MessageRequest& request);
// Begins the child's run that takes its pending messages as its prompt; none while the child has a
// live run or nothing waits.
Result<std::optional<RunRecord>> take_inbox(Store::Locked& store, EventFeed& feed, agent_types::RunInput next,
                                            const std::optional<std::vector<std::string>>& write_scope,
                                            const BeginRun& begin);
// Marks the pending messages failed and reports that to the parent; none when nothing waited.
Result<std::optional<AgentReport>> fail_inbox(Store::Locked& store, EventFeed& feed, std::string_view child_session,
                                              std::string_view error);

// ---- reports and notices

struct NoticeOutcome {
  AgentReport report;
  bool parent_running = false;  // the parent had a live run that took it
};

Result<NoticeOutcome> record_report(Store::Locked& store, EventFeed& feed, std::string_view report_id,
                                    std::string_view run_id, std::string_view text);
Result<StoredLink> set_agent_report(Store::Locked& store, EventFeed& feed, std::string_view child_session,
                                    std::optional<bool> report, bool report_next);
// Begins a run of the parent whose first input is its pending reports; none while it has a live
// run or nothing waits.
Result<std::optional<RunRecord>> consume_reports(Store::Locked& store, EventFeed& feed, agent_types::RunInput next,
                                                 const BeginRun& begin, const LoadRun& load);
// Withdraws the pending report of an interrupted helper's run and begins the run that resumes it;
// none when the child is not such a helper.
Result<std::optional<RunRecord>> withdraw_reports(Store::Locked& store, EventFeed& feed, agent_types::RunInput resume,
                                                  const std::optional<std::vector<std::string>>& write_scope,
                                                  const BeginRun& begin);
// Records that the run's transcript row `sequence` carries the report and publishes
// "agent.report_read".
Result<void> mark_report_read(Store::Locked& store, EventFeed& feed, std::string_view run_id,
                              const AgentReport& report, std::int64_t sequence);

// A report queued into a running run reaches its transcript as a user message and is read.
Result<void> report_message(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view payload);

// ---- run end

// Keeps the links in step with a run that ended: reports and messages it never consumed are given
// back, and a child's link gets its new state and, when due, its report to the parent.
Result<void> run_ended(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view status);

// The run operations' collaborators with the agent links' start and end hooks in place; both
// references must outlive every use of the result.
Collaborators with_agent_links(Store::Locked& store, EventFeed& feed, Collaborators base = default_collaborators());

// ---- views

// The agent part of a conversation as the app and every snapshot show it: a card per agent it
// started (`agents`), its own parent (`agent_parent`, null when it has none that still exists) and
// a card per report sent to it that is meant to be seen (`agent_reports`).
struct SnapshotAgents {
  json::Array agents;
  json::Value agent_parent;
  json::Array agent_reports;
};

Result<SnapshotAgents> agent_cards(sqlite::Database& db, std::string_view conversation_id);
// The link to the conversation that started the child, of either kind; null when the child was
// started by none or its parent is gone.
Result<json::Value> parent_link(sqlite::Database& db, std::string_view child_session);
// A parent's children for the engine's agent tools: each with its newest run's model and effort,
// its usage summed over its model calls and its newest run report. A child without a run, a run
// whose settings do not read and a report that does not read fail the whole answer.
Result<std::vector<agent_core::ports::ChildAgent>> child_links(sqlite::Database& db, std::string_view parent_session);
Result<agent_core::ports::ChildAgent> child_link_stats(sqlite::Database& db, StoredLink link);
// A link's creation time (Unix milliseconds) as views write it: UTC with "+00:00", three fraction
// digits only when there are milliseconds; empty when the date has no four-digit year.
std::string link_time(std::int64_t created_at_ms);

// ---- fork
// ---- fork

struct ForkRequest {
  std::string source;
  std::optional<std::int64_t> boundary;  // transcript rows below it are copied; all when none
  std::string target;
  bool live_runs_interrupted = true;  // else copies of live runs are "completed"
};

// Copies the conversation (below the boundary) into a new one; runs inside the caller's
// transaction.
Result<void> fork(sqlite::Database& db, const ForkRequest& request);
// The 36-character id-shaped tokens of a text, and the text with mapped tokens replaced.
std::vector<std::string> id_tokens(std::string_view text);
std::string rewrite_ids(std::string_view text, const std::map<std::string, std::string>& ids);

}  // namespace kovra::runtime::store::agent_links
