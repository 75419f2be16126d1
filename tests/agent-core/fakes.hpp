#pragma once
// In-memory stand-ins for every port of the engine, good enough to drive whole turns: a journal
// that keeps everything in memory and logs the operations it was asked for, a scripted model, tools
// that answer, sleep or ignore cancellation, a policy that allows, asks or denies, and a host that
// records what it was told. All of them may be called from any thread.
//
// Behaviour is changed through public members (hooks, scripts, flags) set by the test before the
// fake is used; counters and logs are read after the engine is done or under the fake's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/journal_overrides.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::agent_core::fakes {

using agent_types::Grant;
using agent_types::Invocation;
using agent_types::ToolDefinition;
using agent_types::context::Message;
using agent_types::settings::Settings;
using ports::Task;

// Runs a task to its end from the test thread; a task that hangs aborts the test program (it may
// still use its frame, so the test cannot go on).
template <class T>
T run(async::Runtime& runtime, async::Task<T> task) {
  auto joined = async::spawn(runtime.executor(), std::move(task)).join_blocking(std::chrono::seconds(60));
  if (!joined) {
    std::fprintf(stderr, "test task did not end: hang\n");
    std::abort();
  }
  if (!joined->ok()) std::rethrow_exception(joined->exception());
  if constexpr (!std::is_void_v<T>) return std::move(*joined).value();
}

// The tool result of a dispatch; the domains it held are released as soon as it ends.
Task<Result<ToolResult>> result_of(Task<Result<engine::Dispatched>> dispatch);

// Polls `condition` from the test thread until it holds (false after a minute: a hang, not a
// timing check).
bool eventually(const std::function<bool()>& condition);

// A definition with sensible defaults: a writing tool on files with a one-second deadline.
ToolDefinition definition(std::string id, agent_types::Effect effect = agent_types::Effect::write,
                          std::vector<std::string> resources = {"files"}, std::uint64_t timeout_ms = 1000);

// An invocation of `tool` in run "run-1" of conversation "session-1".
Invocation invocation(const ToolDefinition& tool, json::Value arguments = json::Object(), std::string id = "inv-1");

ToolResult succeeded(json::Value data = json::Object());

// A run record of run "run-1" in conversation "session-1", status running, tools supported.
ports::RunRecord run_record(std::string id = "run-1", std::string session = "session-1");

// ---------------------------------------------------------------------------------------------
// Tool

class FakeTool final : public ports::Tool {
 public:
  explicit FakeTool(ToolDefinition definition) : definition_(std::move(definition)) {}

  ToolDefinition definition() const override { return definition_; }
  Task<Result<ToolResult>> execute(Invocation invocation, ports::ExecuteContext context) override;
  Task<Result<std::optional<ToolResult>>> preflight(Invocation invocation) override;
  Task<Result<void>> end_run(std::string run_id) override;
  Task<bool> has_run_cleanup(std::string) override { co_return run_cleanup_; }
  bool owns_processes() const override { return owns_processes_; }

  // What execute() does; by default it answers succeeded({"tool": id}).
  std::function<Task<Result<ToolResult>>(Invocation, ports::ExecuteContext)> on_execute;
  // What preflight() answers; by default no objection.
  std::function<Result<std::optional<ToolResult>>(const Invocation&)> on_preflight;
  std::function<Result<void>(const std::string&)> on_end_run;
  bool owns_processes_ = false;
  bool run_cleanup_ = true;  // whether end_run may have something to release

  std::atomic<int> executions{0};
  std::atomic<int> preflights{0};
  std::atomic<int> end_runs{0};

 private:
  ToolDefinition definition_;
};

// A tool that supplies only what a tool must: its definition and its execution.
class MinimalTool final : public ports::Tool {
 public:
  explicit MinimalTool(ToolDefinition definition) : definition_(std::move(definition)) {}
  ToolDefinition definition() const override { return definition_; }
  Task<Result<ToolResult>> execute(Invocation, ports::ExecuteContext) override;

 private:
  ToolDefinition definition_;
};

// Execution bodies for FakeTool::on_execute.
// Waits `duration` of `clock` time (cancellable) and then succeeds; answers a failure when cancelled.
std::function<Task<Result<ToolResult>>(Invocation, ports::ExecuteContext)> sleeps(
    std::shared_ptr<const async::Clock> clock, std::chrono::milliseconds duration);
// Ignores cancellation: waits for `release` to be notified, then writes through the call's gate
// into `writes` (counting only writes the gate let through) and succeeds.
std::function<Task<Result<ToolResult>>(Invocation, ports::ExecuteContext)> ignores_cancellation(
    async::Notify release, std::shared_ptr<std::atomic<int>> writes);

// ---------------------------------------------------------------------------------------------
// Model

// One scripted call of the fake model: the events it streams, then its answer.
struct ModelTurn {
  std::vector<ports::ModelEvent> events;
  Result<ports::ModelResponse> answer = ports::ModelResponse{};
  // Wait for the call's token to be cancelled after streaming and answer a Cancelled failure.
  bool wait_for_cancellation = false;
};

class FakeModel final : public ports::ModelBackend {
 public:
  Settings summary_settings(Settings settings) override;
  Task<Result<void>> reset() override;
  Task<Result<ports::ModelResponse>> call(std::string stream_id, ports::ModelRequest request,
                                          ports::ModelEventSink sink, async::CancellationToken cancellation) override;
  Task<Result<ports::ModelResponse>> call_with_new_id(ports::ModelRequest request, ports::ModelEventSink sink,
                                                      async::CancellationToken cancellation) override;

  // Scripted calls, taken in order; when none is left a call answers an empty assistant message.
  std::deque<ModelTurn> script;
  // Replaces the script when set.
  std::function<Task<Result<ports::ModelResponse>>(std::string, ports::ModelRequest, ports::ModelEventSink,
                                                   async::CancellationToken)>
      on_call;
  // The reasoning effort summary_settings() answers.
  std::optional<agent_types::settings::ReasoningEffort> summary_effort;

  std::mutex mutex;
  std::vector<std::string> stream_ids;           // "" for calls with a new id
  std::vector<ports::ModelRequest> requests;
  std::vector<Result<void>> sink_answers;        // what the sink answered, in call order
  std::atomic<int> resets{0};

 private:
  Task<Result<ports::ModelResponse>> answer(std::string stream_id, ports::ModelRequest request,
                                            ports::ModelEventSink sink, async::CancellationToken cancellation);
};

// An assistant message of text parts and calls.
Message assistant(std::string text, std::vector<agent_types::context::Part::Call> calls = {});

// ---------------------------------------------------------------------------------------------
// Policy

class FakePolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return revision_; }
  Task<Result<void>> check_web_search() override;
  Task<Result<void>> check_image_generation() override;
  Task<Result<ports::PolicyDecision>> authorize(ToolDefinition definition, Grant grant) override;
  json::Value describe(const Grant& grant) const override;
  Task<Result<Grant>> narrow_grant(Grant grant, json::Value scope) override;
  Task<Result<std::vector<std::string>>> write_scope(Grant grant) override;

  // Decisions by tool id, taken in order one per authorization; the last one repeats. Tools without
  // an entry are allowed.
  std::map<std::string, std::vector<ports::PolicyDecision>> decisions;
  std::uint64_t revision_ = 0;
  bool web_search_allowed = true;
  bool image_generation_allowed = true;
  // Narrowing: the scope replaces the grant's scope unless refused.
  std::optional<Error> narrow_refusal;
  // write_scope answers the grant's scope member "write" (texts), or this failure.
  std::optional<Error> write_scope_failure;

  std::mutex mutex;
  std::vector<std::string> authorized;  // tool ids, in call order
  std::map<std::string, std::size_t> asked;
};

// A policy that supplies nothing beyond what a policy must.
class MinimalPolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return 0; }
  Task<Result<ports::PolicyDecision>> authorize(ToolDefinition, Grant) override;
  json::Value describe(const Grant& grant) const override { return grant.to_value(); }
};

// ---------------------------------------------------------------------------------------------
// Host

class FakeHost final : public ports::RunHost {
 public:
  Task<Result<void>> recovery_notice(ports::RunRecord run, ports::RecoveryNotice notice) override;
  Task<Result<void>> prepare_approval(ports::RunRecord run, Invocation invocation,
                                      async::CancellationToken cancellation) override;
  Task<Result<std::shared_ptr<void>>> admit_resources(ports::RunRecord run, Invocation invocation,
                                                      async::CancellationToken cancellation) override;
  Task<Result<std::shared_ptr<ports::Tool>>> find_tool(ports::RunRecord run, Settings settings, Grant grant,
                                                       std::string identity) override;
  Task<Result<std::optional<ports::AgentLimits>>> agent_limits(ports::RunRecord run, Grant grant) override;
  Task<Result<std::optional<Grant>>> agent_grant(ports::RunRecord parent_run, json::Value grant,
                                                 std::string name) override;
  Task<Result<void>> grant_changed(ports::RunRecord run, Grant previous, Grant next) override;
  Task<Result<void>> hand_over_model(ports::RunRecord run, Settings previous, Settings next) override;
  Task<Result<void>> start_run(std::string session_id) override;
  using ports::RunHost::provider_models;
  Task<Result<std::vector<ports::ModelChoice>>> provider_models(ports::RunRecord run, Settings settings,
                                                                Grant grant) override;
  Task<Result<std::vector<ports::OtherAgent>>> agent_catalog(ports::RunRecord run, Grant grant) override;
  Task<Result<std::optional<ports::ApplicationAgent>>> application_agent(ports::RunRecord run, Grant grant,
                                                                         std::string agent) override;
  using ports::RunHost::run_started;
  Task<Result<std::optional<engine::RunControl>>> run_started(ports::RunRecord run,
                                                              engine::RunControl control) override;

  // Tools find_tool answers, by identity.
  std::map<std::string, std::shared_ptr<ports::Tool>> tools;
  std::optional<ports::AgentLimits> limits;
  std::optional<Grant> grant_for_agent;
  std::vector<ports::ModelChoice> models;
  std::vector<ports::OtherAgent> catalog;
  std::map<std::string, ports::ApplicationAgent> application_agents;  // by id
  bool skip_runs = false;  // run_started gives no prepared run
  // Failure injection: the named operation (agent_limits, agent_catalog, provider_models,
  // application_agent, run_started) fails.
  std::map<std::string, Error> failures;
  // Failure injection: the next recovery_notice of a tool call fails with this error.
  std::optional<Error> notice_failure;

  std::mutex mutex;
  std::vector<ports::RecoveryNotice> notices;
  std::vector<std::string> log;  // operation names in call order
  std::atomic<int> admissions_held{0};
};

// ---------------------------------------------------------------------------------------------
// Journal

struct ModelStream {
  std::string run_id;
  bool summary = false;
  std::vector<ports::ModelEvent> events;
  bool closed = false;
};

class FakeJournal final : public ports::JournalStore {
 public:
  FakeJournal();

  bool skills_enabled() const override { return skills_enabled_; }
  ports::HistorySupport history_support() const override { return {true, true}; }

  // Every operation of the ports without a default, and the defaults the tests watch or script:
  // skill watching, resume hand-overs and the child-agent operations (consume_reports keeps the
  // port's refusal).
#define KOVRA_JOURNAL_REPLACES FAKE_JOURNAL_REPLACES_
#define FAKE_JOURNAL_REPLACES_watch_skills KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_prepare_resume KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_resume_failed KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_message_agent KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_record_report KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_set_agent_report KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_take_inbox KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_fail_inbox KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_children_with_reports KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_withdraw_reports KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_children_with_inbox KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_parents_with_reports KOVRA_JOURNAL_REPLACED
#define FAKE_JOURNAL_REPLACES_open_run KOVRA_JOURNAL_REPLACED
#include "kovra/agent_core/journal_overrides.def"

  // ---- test side ----
  void add_run(ports::RunRecord run);
  void queue(std::string run_id, std::string kind, json::Value payload, std::string id = {});
  // Appends the person's request of the run to the transcript and to the run's input rows.
  void add_request(const std::string& run_id, const std::string& session_id, Message message);
  // Operation names in call order ("append_event:tool.waiting", "start_tool", ...).
  std::vector<std::string> log() const;
  std::vector<ports::EventRecord> events() const;
  std::vector<std::string> event_kinds() const;
  std::map<std::string, ToolResult> results() const;
  ModelStream stream(const std::string& id) const;

  bool skills_enabled_ = true;
  // Whether open_run looks at what waits too, as a journal that reads them in one trip does.
  bool opening_looks = false;
  // What latest_summary() and checkpoint() answer.
  std::optional<agent_types::context::SequencedMessage> latest_summary_;
  std::optional<compaction::Checkpoint> checkpoint_;

  // Hooks, looked at before the fake's own behaviour; an answer (error) from a hook is final.
  // Called outside the fake's lock; they may await.
  std::function<Task<Result<void>>(const std::string& stream_id, const ports::ModelEvent&)> on_record_model_event;
  std::function<Result<void>(const Invocation&)> on_start_tool;
  std::function<Result<void>(const std::string& run_id, const std::string& kind)> on_append_event;
  std::function<Result<void>(const std::string& stream_id)> on_close_model_stream;
  std::function<Result<void>(const std::string& invocation_id)> on_finish_tool;
  std::function<Result<void>(const std::string& run_id)> on_watch_skills;
  std::function<void(const std::string& run_id, const std::string& kind)> on_take_queued_inputs;
  // Awaited by stop_requested before it answers (a journal that is slow to answer).
  std::function<Task<void>(const std::string& run_id)> before_stop_requested;

  // State the tests set or read; guarded by `mutex`.
  mutable std::mutex mutex;
  std::map<std::string, ports::RunRecord> runs;
  std::set<std::string> stops;                          // runs with a stop request
  std::map<std::string, ports::AgentLink> links;        // by child session
  std::vector<ports::ChildAgent> children;              // child_links answers these, in order
  std::optional<Error> child_links_failure;
  std::map<std::string, Grant> pending_grants;          // by session
  std::map<std::string, ports::RunRecord> latest_runs;  // by session
  std::map<std::string, std::optional<std::string>> statuses;  // run id -> code, set by run_status
  std::map<std::string, std::vector<ports::StepRecord>> steps;
  std::vector<ports::UnresolvedInvocation> unresolved;
  std::vector<ports::TranscriptEntry> transcript;
  std::vector<std::int64_t> transcript_sequences;  // the sequence of each transcript entry
  // What run_requests answers, by run: the run's own input rows.
  std::map<std::string, std::vector<ports::RequestSource>> run_inputs;
  std::vector<std::pair<Message, std::vector<Invocation>>> completed_messages;
  std::vector<Invocation> started_tools;
  std::vector<std::string> queued_log;  // ids of inputs queued through queue_input
  std::map<std::string, ModelStream> streams;
  std::vector<std::pair<std::string, std::string>> provider_operations;  // stream id, fingerprint

  // Child agents. spawn_agent keeps the link (state running) with a ChildAgent entry and the first
  // run (status running); a repeated parent invocation gives them back with `created` false.
  std::optional<Error> spawn_refusal;
  std::vector<agents::SpawnRequest> spawned;
  std::map<std::string, std::vector<std::string>> inbox;  // pending message texts by child session
  std::vector<agents::MessageRequest> messages;
  // What message_agent answers; by default the message is stored for a new run.
  std::optional<Result<ports::MessageDelivery>> message_answer;
  std::vector<agents::NoticeRequest> notices;
  Result<ports::NoticeDelivery> notice_answer = ports::NoticeDelivery{};
  std::vector<std::string> report_settings;  // "child:report:next" per set_agent_report
  std::deque<Error> take_inbox_failures;     // taken one per take_inbox call
  std::vector<std::string> take_inbox_scopes;  // the write scopes take_inbox was given, joined by ","
  std::vector<std::pair<std::string, std::string>> failed_inboxes;  // child, code
  std::vector<agent_types::agents::AgentReport> reports;  // reports fail_inbox stored
  std::optional<Error> fail_inbox_failure;
  std::map<std::string, std::vector<std::string>> released;  // release_helpers answers by child
  std::vector<std::string> interrupted_helpers;  // children_with_reports answers these
  std::vector<std::string> waiting_children;     // children_with_inbox answers these
  std::vector<std::string> waiting_parents;      // parents_with_reports answers these
  std::vector<std::string> withdrawn;            // runs whose report withdraw_reports withdrew
  std::map<std::string, std::string> awaiting;   // parent_awaiting: run id -> parent session
  bool children_report = false;  // parent_awaiting also answers the parent of any ended child run
  std::optional<Error> prepare_resume_failure;
  std::vector<std::string> resumes;  // "resumed->resume" per prepare_resume
  std::vector<std::string> resume_failures;
  std::map<std::string, Error> agent_failures;  // by operation name: the operation fails

 private:
  void note(std::string operation);
  // A new running run of the input's session, kept as that session's latest; under `mutex`.
  ports::RunRecord begin_child_run(agent_types::RunInput input);

  std::vector<std::string> log_;
  std::vector<ports::EventRecord> events_;
  std::map<std::string, ToolResult> results_;
  std::map<std::string, std::deque<ports::QueuedInput>> inputs_;  // by run
  std::int64_t next_sequence_ = 1;
};

}  // namespace kovra::agent_core::fakes
