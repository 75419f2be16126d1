/*
 * Implements in-memory doubles of the tool, model, policy, host and journal that agent core tests
 * run against. Answers come from scripted fields, failure slots and hooks set by the test, and
 * calls leave traces in counters, lists and logs that the test reads afterwards. The journal also
 * keeps working state: runs, queued inputs, transcript, streams and agent links feed one another,
 * and one counter numbers transcript entries and events alike. Shared state is mostly guarded by a
 * mutex in each double, and hooks run with it released so that they can call back into the same
 * double.
 */
#include "fakes.hpp"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

#include "kovra/agent_core/failure.hpp"

namespace kovra::agent_core::fakes {

namespace {

// The text is completed here, so pass just the subject: "Run" gives the message "Run not found"
// under the code not_found.
Error not_found(std::string_view what) {
  return Error::coded("not_found", std::string(what) + " not found");
}

}  // namespace

// Awaits a dispatch and keeps just its tool result; a failed dispatch passes its error on
// unchanged.
Task<Result<ToolResult>> result_of(Task<Result<engine::Dispatched>> dispatch) {
  auto dispatched = co_await std::move(dispatch);
  if (!dispatched) co_return std::move(dispatched).error();
  co_return std::move(dispatched->result);
}

// Blocks the calling thread and polls about every 200 microseconds, so the condition has to be
// made true by another thread and must read its state in a thread-safe way. The condition is
// tested before the deadline: one that already holds returns at once, and false comes back only
// after 60 seconds without success.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

ToolDefinition definition(std::string id, agent_types::Effect effect, std::vector<std::string> resources,
                          std::uint64_t timeout_ms) {
  ToolDefinition d;
  d.id = std::move(id);
  d.version = 1;
  d.description = "A tool for tests.";
  d.schema = json::Object{{"type", "object"}};
  d.effect = effect;
  d.resources = std::move(resources);
  d.timeout_ms = timeout_ms;
  return d;
}

// Derives the ids that must differ from the one given: "i1" yields call id "call-i1" and
// fingerprint "fingerprint-i1". Session, run and response are the same for all invocations made
// here.
Invocation invocation(const ToolDefinition& tool, json::Value arguments, std::string id) {
  Invocation inv;
  inv.id = std::move(id);
  inv.session_id = "session-1";
  inv.run_id = "run-1";
  inv.response_id = "response-1";
  // Reads inv.id and not the parameter, which has been moved from by now.
  inv.call_id = "call-" + inv.id;
  inv.tool = tool;
  inv.arguments = std::move(arguments);
  inv.grant_revision = 1;
  inv.fingerprint = "fingerprint-" + inv.id;
  return inv;
}

ToolResult succeeded(json::Value data) {
  ToolResult r;
  r.outcome = Outcome::succeeded;
  r.data = std::move(data);
  return r;
}

// Makes a record that FakeJournal::begin_run accepts, which needs the status "running". The grant
// revision of 1 matches the one invocation() sets, and the empty scope object means
// FakePolicy::write_scope finds no places in it.
ports::RunRecord run_record(std::string id, std::string session) {
  ports::RunRecord run;
  run.id = std::move(id);
  run.session_id = std::move(session);
  run.status = "running";
  // The session is copied from the record because the parameter was moved into it above; both must
  // name the same session.
  run.input.session_id = run.session_id;
  run.input.prompt = "Do the work.";
  run.input.settings.model = "test-model";
  run.input.settings.supports_tools = true;
  run.input.grant.revision = 1;
  run.input.grant.principal = "person";
  run.input.grant.scope = json::Object();
  return run;
}

// ---------------------------------------------------------------------------------------------
// Tool

Task<Result<ToolResult>> FakeTool::execute(Invocation inv, ports::ExecuteContext context) {
  // Counted before the hook runs, so an execution that ends in an error is counted as well.
  ++executions;
  if (on_execute) co_return co_await on_execute(std::move(inv), std::move(context));
  json::Object data;
  data.emplace("tool", definition_.id);
  co_return succeeded(std::move(data));
}

// Without a hook this succeeds with an empty optional, which says that there is no result yet; it
// is not an error.
Task<Result<std::optional<ToolResult>>> FakeTool::preflight(Invocation inv) {
  ++preflights;
  if (on_preflight) co_return on_preflight(inv);
  co_return std::optional<ToolResult>();
}

Task<Result<void>> FakeTool::end_run(std::string run_id) {
  ++end_runs;
  if (on_end_run) co_return on_end_run(run_id);
  co_return ok();
}

// Ignores the context altogether, so neither cancellation nor the gate has any effect on it.
Task<Result<ToolResult>> MinimalTool::execute(Invocation, ports::ExecuteContext) { co_return succeeded(); }

namespace {

// Takes what it needs as parameters by value, since they live in the coroutine frame. Were the
// lambda in sleeps() itself the coroutine, its captures would be gone once the lambda object was
// destroyed, even with the sleep still pending.
Task<Result<ToolResult>> sleep_body(std::shared_ptr<const async::Clock> clock, std::chrono::milliseconds duration,
                                    ports::ExecuteContext context) {
  // A false answer means that the sleep was cut short by cancellation. Otherwise the result gives
  // the duration asked for, not a measured one.
  if (!co_await async::sleep_for(clock, duration, context.cancellation)) {
    co_return Error::coded("tool_cancelled", "Tool cancelled");
  }
  // A braced object inside a coroutine's co_return miscompiles with g++ 12; build it first.
  json::Object data;
  data.emplace("slept_ms", duration.count());
  co_return succeeded(std::move(data));
}

// Models a tool that outlasts its cancellation: it waits for release alone and never looks at the
// token. It ends in success either way, so a test tells a late write from a blocked one by the
// counter and not by the result.
Task<Result<ToolResult>> ignoring_body(async::Notify release, std::shared_ptr<std::atomic<int>> writes,
                                       ports::ExecuteContext context) {
  co_await release.wait();
  // The pass lives until the end of this statement, so the write is counted while it is held. If
  // the gate refuses entry, nothing is counted.
  if (auto pass = context.gate.enter()) ++*writes;
  json::Object data;
  data.emplace("late", true);
  co_return succeeded(std::move(data));
}

}  // namespace

std::function<Task<Result<ToolResult>>(Invocation, ports::ExecuteContext)> sleeps(
    std::shared_ptr<const async::Clock> clock, std::chrono::milliseconds duration) {
  return [clock, duration](Invocation, ports::ExecuteContext context) {
    return sleep_body(clock, duration, std::move(context));
  };
}

// The counter is held through a shared pointer, so a body that finishes late still has something
// valid to count in after other owners have let go.
std::function<Task<Result<ToolResult>>(Invocation, ports::ExecuteContext)> ignores_cancellation(
    async::Notify release, std::shared_ptr<std::atomic<int>> writes) {
  return [release, writes](Invocation, ports::ExecuteContext context) {
    return ignoring_body(release, writes, std::move(context));
  };
}

// ---------------------------------------------------------------------------------------------
// Model

Settings FakeModel::summary_settings(Settings settings) {
  // Assigned unconditionally, so the effort in the settings passed in never carries over to the
  // summary.
  settings.reasoning_effort = summary_effort;
  return settings;
}

Task<Result<void>> FakeModel::reset() {
  ++resets;
  co_return ok();
}

Task<Result<ports::ModelResponse>> FakeModel::call(std::string stream_id, ports::ModelRequest request,
                                                   ports::ModelEventSink sink,
                                                   async::CancellationToken cancellation) {
  co_return co_await answer(std::move(stream_id), std::move(request), std::move(sink), std::move(cancellation));
}

// Hands an empty stream id to answer(), so these calls show up in stream_ids as empty strings, in
// order with the calls that brought their own id.
Task<Result<ports::ModelResponse>> FakeModel::call_with_new_id(ports::ModelRequest request,
                                                               ports::ModelEventSink sink,
                                                               async::CancellationToken cancellation) {
  co_return co_await answer({}, std::move(request), std::move(sink), std::move(cancellation));
}

// Picks the answer from the first source that has one: the on_call hook, the next scripted turn,
// or an empty assistant message. The request is recorded in all three cases.
Task<Result<ports::ModelResponse>> FakeModel::answer(std::string stream_id, ports::ModelRequest request,
                                                     ports::ModelEventSink sink,
                                                     async::CancellationToken cancellation) {
  std::optional<ModelTurn> turn;
  {
    // The lock covers just the recording and the taking of a turn. It must be released before the
    // awaits below, since a coroutine may resume on another thread and a mutex has to be unlocked
    // by the thread that locked it.
    std::lock_guard lock(mutex);
    stream_ids.push_back(stream_id);
    requests.push_back(request);
    // With a hook set the script is left untouched, so turns queued earlier are still there if the
    // hook is removed.
    if (!on_call && !script.empty()) {
      turn = std::move(script.front());
      script.pop_front();
    }
  }
  if (on_call) co_return co_await on_call(std::move(stream_id), std::move(request), std::move(sink), cancellation);
  // A script that has run out does not fail the call: the model answers with no text and no tool
  // calls. A test that cares about surplus calls has to check the number of requests.
  if (!turn) {
    ports::ModelResponse empty;
    empty.message.role = "assistant";
    co_return empty;
  }
  // The sink is called without the lock, and its answer is stored even when it is an error. The
  // loop goes on after a refusal, so sink_answers ends up with one entry for each scripted event.
  for (auto& event : turn->events) {
    auto accepted = sink(std::move(event));
    std::lock_guard lock(mutex);
    sink_answers.push_back(std::move(accepted));
  }
  // The events have already been sent when the wait begins, which gives a partly streamed response
  // that is then cancelled. The turn's own answer is not used in this case.
  if (turn->wait_for_cancellation) {
    co_await cancellation.cancelled();
    co_return failure::to_error(
        failure::ModelFailure{failure::ModelFailureKind::Cancelled, "Model call cancelled", {}});
  }
  co_return std::move(turn->answer);
}

// Puts the text before the calls. Empty text adds no part, so a message made of tool calls alone
// has exactly as many parts as calls.
Message assistant(std::string text, std::vector<agent_types::context::Part::Call> calls) {
  Message m;
  m.role = "assistant";
  if (!text.empty()) m.parts.emplace_back(agent_types::context::Part::Text{std::move(text)});
  for (auto& call : calls) m.parts.emplace_back(std::move(call));
  return m;
}

// ---------------------------------------------------------------------------------------------
// Policy

Task<Result<void>> FakePolicy::check_web_search() {
  if (web_search_allowed) co_return ok();
  co_return Error::coded("web_search_not_granted", "Web search is not granted");
}

Task<Result<void>> FakePolicy::check_image_generation() {
  if (image_generation_allowed) co_return ok();
  co_return Error::coded("image_generation_not_granted", "Image generation is not granted");
}

// Answers from a list of decisions per tool id and repeats the last one when the list is used up.
// With two decisions A and B the answers are A, B, B: on the third call n is 2 and min(2, 1) picks
// index 1.
Task<Result<ports::PolicyDecision>> FakePolicy::authorize(ToolDefinition definition, Grant) {
  std::lock_guard lock(mutex);
  authorized.push_back(definition.id);
  auto it = decisions.find(definition.id);
  // Tools without scripted decisions are allowed. The test for an empty list is also needed
  // because size() - 1 would wrap round to a huge index below.
  if (it == decisions.end() || it->second.empty()) co_return ports::PolicyDecision::allowed();
  auto& n = asked[definition.id];
  auto decision = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  co_return decision;
}

json::Value FakePolicy::describe(const Grant& grant) const { return grant.without_scope({"mcp_tools"}); }

// A null scope keeps the grant as it is; any other value replaces the whole scope, without
// comparing the two. A refusal set by the test comes first.
Task<Result<Grant>> FakePolicy::narrow_grant(Grant grant, json::Value scope) {
  if (narrow_refusal) co_return *narrow_refusal;
  if (!scope.is_null()) grant.scope = std::move(scope);
  co_return grant;
}

// Collects the strings in the scope's "write" array and skips other elements: {"write":["a",3]}
// gives just "a". A scope that is no object, or has no such array, gives an empty list and not an
// error.
Task<Result<std::vector<std::string>>> FakePolicy::write_scope(Grant grant) {
  if (write_scope_failure) co_return *write_scope_failure;
  std::vector<std::string> places;
  if (const auto* scope = grant.scope.if_object()) {
    if (const auto* write = scope->if_contains("write"); write && write->is_array()) {
      for (const auto& place : write->get_array()) {
        if (place.is_string()) places.emplace_back(place.get_string());
      }
    }
  }
  co_return places;
}

Task<Result<ports::PolicyDecision>> MinimalPolicy::authorize(ToolDefinition, Grant) {
  co_return ports::PolicyDecision::allowed();
}

// ---------------------------------------------------------------------------------------------
// Host

Task<Result<void>> FakeHost::recovery_notice(ports::RunRecord, ports::RecoveryNotice notice) {
  std::lock_guard lock(mutex);
  log.push_back("recovery_notice");
  // Must be read before the notice is moved into the list on the next line.
  const bool tool_notice = std::holds_alternative<ports::RecoveryNotice::ToolCall>(notice.value);
  notices.push_back(std::move(notice));
  // The failure works once and for tool call notices alone; other notices leave it in place. The
  // failed notice has already been recorded, so a retry appears as a second entry.
  if (tool_notice && notice_failure) {
    // Moving out of an optional leaves it engaged, so without the reset the next tool call notice
    // would fail too, with a moved-from error.
    auto error = std::move(*notice_failure);
    notice_failure.reset();
    co_return error;
  }
  co_return ok();
}

Task<Result<void>> FakeHost::prepare_approval(ports::RunRecord, Invocation, async::CancellationToken) {
  std::lock_guard lock(mutex);
  log.push_back("prepare_approval");
  co_return ok();
}

// Hands out a token whose release counts admissions_held down again, so the count shows how many
// admissions are still held. Copies of the token share one admission, which ends with the last
// copy.
Task<Result<std::shared_ptr<void>>> FakeHost::admit_resources(ports::RunRecord, Invocation,
                                                              async::CancellationToken) {
  {
    std::lock_guard lock(mutex);
    log.push_back("admit_resources");
  }
  ++admissions_held;
  // The token refers to the counter inside this host, so the host has to outlive the tokens it
  // gives out.
  std::atomic<int>* held = &admissions_held;
  // The count goes up before the pointer is built. If that construction throws, shared_ptr runs
  // the deleter itself, so the count stays balanced.
  co_return std::shared_ptr<void>(static_cast<void*>(held), [](void* p) { --*static_cast<std::atomic<int>*>(p); });
}

Task<Result<std::shared_ptr<ports::Tool>>> FakeHost::find_tool(ports::RunRecord, Settings, Grant,
                                                               std::string identity) {
  std::lock_guard lock(mutex);
  log.push_back("find_tool");
  auto it = tools.find(identity);
  // An unknown identity is a success that carries a null pointer, so callers must test the pointer
  // as well as the result.
  co_return it == tools.end() ? std::shared_ptr<ports::Tool>() : it->second;
}

Task<Result<std::optional<ports::AgentLimits>>> FakeHost::agent_limits(ports::RunRecord, Grant) {
  // Failures are looked up by method name and stay in the map, so the method goes on failing until
  // the test removes the entry. This differs from notice_failure, which is used up.
  if (auto it = failures.find("agent_limits"); it != failures.end()) co_return it->second;
  co_return limits;
}

Task<Result<std::vector<ports::ModelChoice>>> FakeHost::provider_models(ports::RunRecord, Settings, Grant) {
  if (auto it = failures.find("provider_models"); it != failures.end()) co_return it->second;
  co_return models;
}

Task<Result<std::vector<ports::OtherAgent>>> FakeHost::agent_catalog(ports::RunRecord, Grant) {
  if (auto it = failures.find("agent_catalog"); it != failures.end()) co_return it->second;
  co_return catalog;
}

Task<Result<std::optional<Grant>>> FakeHost::agent_grant(ports::RunRecord, json::Value, std::string) {
  co_return grant_for_agent;
}

Task<Result<void>> FakeHost::grant_changed(ports::RunRecord, Grant, Grant) {
  std::lock_guard lock(mutex);
  log.push_back("grant_changed");
  co_return ok();
}

Task<Result<void>> FakeHost::hand_over_model(ports::RunRecord, Settings, Settings) {
  std::lock_guard lock(mutex);
  log.push_back("hand_over_model");
  co_return ok();
}

Task<Result<std::optional<ports::ApplicationAgent>>> FakeHost::application_agent(ports::RunRecord, Grant,
                                                                                 std::string agent) {
  if (auto it = failures.find("application_agent"); it != failures.end()) co_return it->second;
  auto it = application_agents.find(agent);
  // An agent that is not registered gives a success with an empty optional; an error comes only
  // from the failures map.
  if (it == application_agents.end()) co_return std::optional<ports::ApplicationAgent>();
  co_return std::optional<ports::ApplicationAgent>(it->second);
}

// Returning the control lets the caller go on with the run, while skip_runs returns an empty
// optional in its place. The log entry is made first, so failed and skipped starts are visible in
// it too.
Task<Result<std::optional<engine::RunControl>>> FakeHost::run_started(ports::RunRecord run,
                                                                      engine::RunControl control) {
  {
    std::lock_guard lock(mutex);
    log.push_back("run_started:" + run.id);
  }
  if (auto it = failures.find("run_started"); it != failures.end()) co_return it->second;
  if (skip_runs) co_return std::optional<engine::RunControl>();
  co_return std::optional<engine::RunControl>(std::move(control));
}

// Just notes the request; no run is started, so a test that needs one has to drive it itself.
Task<Result<void>> FakeHost::start_run(std::string session_id) {
  std::lock_guard lock(mutex);
  log.push_back("start_run:" + session_id);
  co_return ok();
}

// ---------------------------------------------------------------------------------------------
// Journal

FakeJournal::FakeJournal() = default;

// Takes the mutex itself. Methods that already hold it write to log_ directly, because calling
// this from there would lock it a second time.
void FakeJournal::note(std::string operation) {
  std::lock_guard lock(mutex);
  log_.push_back(std::move(operation));
}

// Replaces a run with the same id. It does not touch latest_runs, so latest_run() does not find a
// run that was added this way.
void FakeJournal::add_run(ports::RunRecord run) {
  std::lock_guard lock(mutex);
  // The id is still intact when it is used as the key: std::move is just a cast, and the record is
  // moved by the assignment itself.
  runs[run.id] = std::move(run);
}

// Files the message twice under one sequence number, in the transcript and in the run's own
// requests, so that transcript_after and run_requests agree on its position.
void FakeJournal::add_request(const std::string& run_id, const std::string& session_id, Message message) {
  std::lock_guard lock(mutex);
  const std::int64_t sequence = next_sequence_++;
  transcript.push_back(ports::TranscriptEntry{session_id, run_id, message});
  // transcript and transcript_sequences are parallel lists: entry i of one belongs to entry i of
  // the other, so push to both under the same lock.
  transcript_sequences.push_back(sequence);
  run_inputs[run_id].push_back(ports::RequestSource{run_id, std::move(message), sequence});
}

// Queues an input on behalf of the test without leaving a trace; queue_input is the logged way in.
void FakeJournal::queue(std::string run_id, std::string kind, json::Value payload, std::string id) {
  std::lock_guard lock(mutex);
  inputs_[run_id].push_back(ports::QueuedInput{run_id, std::move(id), std::move(kind), std::move(payload)});
}

std::vector<std::string> FakeJournal::log() const {
  std::lock_guard lock(mutex);
  return log_;
}

std::vector<ports::EventRecord> FakeJournal::events() const {
  std::lock_guard lock(mutex);
  return events_;
}

std::vector<std::string> FakeJournal::event_kinds() const {
  std::lock_guard lock(mutex);
  std::vector<std::string> kinds;
  for (const auto& e : events_) kinds.push_back(e.kind);
  return kinds;
}

std::map<std::string, ToolResult> FakeJournal::results() const {
  std::lock_guard lock(mutex);
  return results_;
}

ModelStream FakeJournal::stream(const std::string& id) const {
  std::lock_guard lock(mutex);
  auto it = streams.find(id);
  // An id that was never opened gives a default stream, so a test cannot tell it from a stream
  // without events by the events alone.
  return it == streams.end() ? ModelStream{} : it->second;
}

Task<Result<void>> FakeJournal::watch_skills(std::string run_id, async::CancellationToken) {
  note("watch_skills");
  if (on_watch_skills) co_return on_watch_skills(run_id);
  co_return ok();
}

Task<Result<std::string>> FakeJournal::skill_context(ports::RunRecord) { co_return std::string(); }

Task<Result<agent_skills::SkillContext>> FakeJournal::active_skills(std::string) {
  co_return agent_skills::SkillContext{};
}

Task<Result<std::vector<agent_skills::ActivatedSkill>>> FakeJournal::skill_revisions(
    std::string, std::vector<ports::SkillReference>) {
  co_return std::vector<agent_skills::ActivatedSkill>();
}

Task<Result<json::Value>> FakeJournal::run_skill_tool(std::string, std::string, std::string, json::Value,
                                                      ports::SkillBudgetCheck) {
  co_return json::Value();
}

Task<Result<ports::HistoryMarks>> FakeJournal::history_marks(std::string) { co_return ports::HistoryMarks{}; }

Task<Result<std::string>> FakeJournal::tool_output(std::string, std::string) { co_return not_found("Tool output"); }

Task<Result<std::optional<agent_types::context::SequencedMessage>>> FakeJournal::latest_summary(std::string) {
  co_return latest_summary_;
}

// Returns the session's rows with a sequence strictly above the given one, at most 256 at a time.
// To page on, pass the sequence of the last row: 300 matching rows come as 256 and then 44.
Task<Result<std::vector<agent_types::context::JournalRow>>> FakeJournal::transcript_after(std::string session_id,
                                                                                         std::int64_t sequence) {
  std::lock_guard lock(mutex);
  std::vector<agent_types::context::JournalRow> page;
  // Bounded by both lists, so a transcript entry without a sequence number is left out and not
  // read past the end. Rows skipped by the filter do not count towards the page.
  for (std::size_t i = 0; i < transcript.size() && i < transcript_sequences.size() && page.size() < 256; ++i) {
    if (transcript_sequences[i] <= sequence || transcript[i].session_id != session_id) continue;
    // Entries without a run, such as those copied by a fork in spawn_agent, are given an empty run
    // id.
    page.push_back({transcript[i].run_id.value_or(""), transcript[i].message, transcript_sequences[i]});
  }
  co_return page;
}

Task<Result<std::optional<ports::RequestSourcePage>>> FakeJournal::request_sources(std::string,
                                                                                   std::optional<std::int64_t>,
                                                                                   std::uint32_t) {
  co_return std::optional<ports::RequestSourcePage>();
}

// Unknown ids are left out of the map, so the answer can be smaller than the request and callers
// must not assume that a key exists.
Task<Result<std::map<std::string, std::string>>> FakeJournal::run_states(std::string, std::vector<std::string> ids) {
  std::lock_guard lock(mutex);
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    auto it = runs.find(id);
    if (it != runs.end()) out[id] = it->second.status;
  }
  co_return out;
}

Task<Result<std::vector<ports::RequestSource>>> FakeJournal::run_requests(std::string run_id) {
  std::lock_guard lock(mutex);
  auto it = run_inputs.find(run_id);
  co_return it == run_inputs.end() ? std::vector<ports::RequestSource>() : it->second;
}

Task<Result<std::optional<compaction::Checkpoint>>> FakeJournal::checkpoint(std::string) {
  co_return checkpoint_;
}

// Accepts the checkpoint and drops it: checkpoint() keeps returning checkpoint_, whatever is saved
// here.
Task<Result<void>> FakeJournal::save_checkpoint(std::string, compaction::Checkpoint) { co_return ok(); }

Task<Result<json::Value>> FakeJournal::read_history(std::string, json::Value) { co_return json::Value(); }

Task<Result<json::Value>> FakeJournal::search_history(std::string, std::string) { co_return json::Value(); }

Task<Result<json::Value>> FakeJournal::search_history_page(std::string, json::Value, std::optional<std::string>) {
  co_return json::Value();
}

Task<Result<void>> FakeJournal::begin_step(std::string invocation_id, std::uint64_t index, json::Value action) {
  std::lock_guard lock(mutex);
  log_.push_back("begin_step");
  steps[invocation_id].push_back(
      ports::StepRecord{index, std::nullopt, std::move(action), "dispatching", std::nullopt});
  co_return ok();
}

// Completes a step that begin_step opened. The state moves from dispatching to recorded once, so a
// second finish for the same index, or one without a begin, ends in step_not_dispatching and
// leaves the first receipt as it was.
Task<Result<void>> FakeJournal::finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) {
  std::lock_guard lock(mutex);
  log_.push_back("finish_step");
  for (auto& step : steps[invocation_id]) {
    if (step.index == index && step.state == "dispatching") {
      step.state = "recorded";
      step.receipt = std::move(receipt);
      co_return ok();
    }
  }
  co_return Error::coded("step_not_dispatching", "Step already finalized or missing intent");
}

Task<Result<std::vector<ports::StepRecord>>> FakeJournal::read_steps(std::string invocation_id) {
  std::lock_guard lock(mutex);
  log_.push_back("read_steps");
  auto it = steps.find(invocation_id);
  co_return it == steps.end() ? std::vector<ports::StepRecord>() : it->second;
}

Task<Result<ports::RunRecord>> FakeJournal::begin_follow_up_run(agent_types::RunInput) {
  co_return Error::coded("unsupported", "Follow-up runs are not kept by this journal");
}

// Checks without changing the run: it must exist, be running and have the generation that the
// caller expects. A run with no recovery counts as generation 0, so passing 1 for it gives
// stale_generation.
Task<Result<void>> FakeJournal::begin_run(std::string run_id, std::uint64_t generation) {
  std::lock_guard lock(mutex);
  log_.push_back("begin_run");
  auto it = runs.find(run_id);
  if (it == runs.end() || it->second.status != "running") {
    co_return Error::coded("run_not_active", "Run is not active");
  }
  const std::uint64_t current = it->second.recovery ? it->second.recovery->generation : 0;
  if (current != generation) {
    co_return Error::coded("stale_generation", "Stale execution generation");
  }
  co_return ok();
}

// Composed of other journal methods, each of which locks for itself, so no lock may be held here.
// The run is loaded first because its session id is needed for the unresolved invocations.
Task<Result<ports::RunOpening>> FakeJournal::open_run(std::string run_id) {
  ports::RunOpening out;
  KOVRA_CO_TRY(out.run, co_await load_run(run_id));
  KOVRA_CO_TRY(out.unresolved, co_await unresolved_invocations(out.run.session_id));
  // With opening_looks off, pending stays at its default and the queued inputs are not consulted.
  if (opening_looks) {
    KOVRA_CO_TRY(out.pending, co_await pending_inputs(run_id));
  }
  co_return out;
}

Task<Result<ports::RunRecord>> FakeJournal::load_run(std::string run_id) {
  std::lock_guard lock(mutex);
  log_.push_back("load_run");
  auto it = runs.find(run_id);
  if (it == runs.end()) co_return not_found("Run");
  co_return it->second;
}

// Completes the run only when no queued input of a listed kind is left. With one "steer" queued,
// it returns that input, completed is not set and the status stays as it was. The check and the
// status change share one lock, so no input can slip in between them.
Task<Result<ports::CompletionOutcome>> FakeJournal::complete_or_continue(std::string run_id,
                                                                         std::vector<std::pair<ToolDefinition, bool>>) {
  std::lock_guard lock(mutex);
  log_.push_back("complete_or_continue");
  ports::CompletionOutcome out;
  // Inputs are copied and stay queued; take_queued_inputs is what removes them. Kinds outside the
  // set do not keep the run open.
  for (const auto& input : inputs_[run_id]) {
    static const std::set<std::string> kKeep = {"steer", "follow_up", "agent_report", "model", "grant", "compact"};
    if (kKeep.count(input.kind) != 0) out.pending.push_back(input);
  }
  if (out.pending.empty()) {
    out.completed = true;
    if (auto it = runs.find(run_id); it != runs.end()) it->second.status = "completed";
  }
  co_return out;
}

Task<Result<void>> FakeJournal::request_stop(std::string run_id) {
  std::lock_guard lock(mutex);
  stops.insert(run_id);
  co_return ok();
}

Task<Result<void>> FakeJournal::mark_process_cleanup(std::string) {
  note("mark_process_cleanup");
  co_return ok();
}

Task<Result<void>> FakeJournal::confirm_process_cleanup(std::string) {
  note("confirm_process_cleanup");
  co_return ok();
}

Task<Result<void>> FakeJournal::mark_tool_cleanup(std::string, ToolDefinition tool) {
  note("mark_tool_cleanup:" + tool.id);
  co_return ok();
}

Task<Result<void>> FakeJournal::confirm_tool_cleanup(std::string, ToolDefinition tool) {
  note("confirm_tool_cleanup:" + tool.id);
  co_return ok();
}

Task<Result<bool>> FakeJournal::resources_pending(std::string) { co_return false; }

Task<Result<void>> FakeJournal::run_status(std::string run_id, std::string status, std::optional<std::string> code) {
  std::lock_guard lock(mutex);
  log_.push_back("run_status:" + status);
  // statuses holds the code given with the latest status, not the status itself, and is written
  // even for a run that is not in runs.
  statuses[run_id] = code;
  if (auto it = runs.find(run_id); it != runs.end()) it->second.status = std::move(status);
  co_return ok();
}

// Returns the sequence number given to the entry. The entry goes into the transcript alone, so
// run_requests does not list it.
Task<Result<std::int64_t>> FakeJournal::append_transcript(ports::TranscriptEntry entry) {
  std::lock_guard lock(mutex);
  log_.push_back("append_transcript");
  transcript.push_back(std::move(entry));
  transcript_sequences.push_back(next_sequence_);
  // The increment comes after the value is taken, so the number returned is the one stored in the
  // line above.
  co_return next_sequence_++;
}

Task<Result<void>> FakeJournal::begin_provider_operation(std::string, std::string stream_id, Settings,
                                                         std::string fingerprint) {
  std::lock_guard lock(mutex);
  log_.push_back("begin_provider_operation");
  provider_operations.emplace_back(std::move(stream_id), std::move(fingerprint));
  co_return ok();
}

// Has to come before events are recorded or the stream is closed, as both refuse an unknown id.
// Opening an id again replaces the stream and its events.
Task<Result<void>> FakeJournal::open_model_stream(std::string run_id, std::string stream_id, bool summary) {
  std::lock_guard lock(mutex);
  log_.push_back("open_model_stream");
  streams[stream_id] = ModelStream{std::move(run_id), summary, {}, false};
  co_return ok();
}

Task<Result<void>> FakeJournal::record_model_event(std::string stream_id, ports::ModelEvent event) {
  // The hook is awaited before the lock is taken. If it fails, its error is returned and the event
  // is not stored.
  if (on_record_model_event) {
    auto hooked = co_await on_record_model_event(stream_id, event);
    if (!hooked) co_return hooked;
  }
  std::lock_guard lock(mutex);
  auto it = streams.find(stream_id);
  if (it == streams.end()) co_return not_found("Model stream");
  it->second.events.push_back(std::move(event));
  co_return ok();
}

// The answer tells whether the stream received any events. The call is logged before the hook, so
// a close that the hook fails is in the log while the stream stays open.
Task<Result<bool>> FakeJournal::close_model_stream(std::string stream_id) {
  note("close_model_stream");
  if (on_close_model_stream) {
    auto hooked = on_close_model_stream(stream_id);
    if (!hooked) co_return std::move(hooked).error();
  }
  std::lock_guard lock(mutex);
  auto it = streams.find(stream_id);
  if (it == streams.end()) co_return not_found("Model stream");
  it->second.closed = true;
  co_return !it->second.events.empty();
}

// Joins the text deltas in the order recorded and passes over other events: "ab" and "c" give
// "abc". A stream that was not opened as a summary is refused with the same error as an unknown
// one.
Task<Result<std::string>> FakeJournal::summary_stream(std::string stream_id) {
  std::lock_guard lock(mutex);
  auto it = streams.find(stream_id);
  if (it == streams.end() || !it->second.summary) {
    co_return Error::coded("not_summary_stream", "Not a summary stream");
  }
  std::string text;
  for (const auto& event : it->second.events) {
    if (const auto* delta = event.get<ports::ModelEvent::TextDelta>()) text += delta->text;
  }
  co_return text;
}

Task<Result<void>> FakeJournal::complete_message(std::string, std::string, Message message,
                                                 std::vector<Invocation> invocations) {
  std::lock_guard lock(mutex);
  log_.push_back("complete_message");
  completed_messages.emplace_back(std::move(message), std::move(invocations));
  co_return ok();
}

// Logged before the hook but added to started_tools after it, so a start that fails is found in
// the log and not in that list.
Task<Result<void>> FakeJournal::start_tool(Invocation inv) {
  note("start_tool");
  if (on_start_tool) {
    auto hooked = on_start_tool(inv);
    if (!hooked) co_return hooked;
  }
  std::lock_guard lock(mutex);
  started_tools.push_back(std::move(inv));
  co_return ok();
}

// Here the hook comes before the log entry, the other way round from start_tool, so a failed
// finish leaves neither a log entry nor a result. A later result for the same invocation replaces
// the earlier one.
Task<Result<void>> FakeJournal::finish_tool(std::string invocation_id, ToolResult result) {
  if (on_finish_tool) {
    auto hooked = on_finish_tool(invocation_id);
    if (!hooked) co_return hooked;
  }
  std::lock_guard lock(mutex);
  log_.push_back("finish_tool:" + invocation_id);
  results_[invocation_id] = std::move(result);
  co_return ok();
}

// Returns the list as the test set it, for any session. finish_tool does not shorten it.
Task<Result<std::vector<ports::UnresolvedInvocation>>> FakeJournal::unresolved_invocations(std::string) {
  std::lock_guard lock(mutex);
  co_return unresolved;
}

Task<Result<ports::EventRecord>> FakeJournal::append_event(std::string run_id, std::string kind,
                                                           json::Value payload) {
  // A hook that fails ends the call before a sequence number is used, so a rejected event leaves
  // no gap.
  if (on_append_event) {
    auto hooked = on_append_event(run_id, kind);
    if (!hooked) co_return std::move(hooked).error();
  }
  std::lock_guard lock(mutex);
  log_.push_back("append_event:" + kind);
  // Events draw on the same counter as the transcript: an event appended right after a transcript
  // entry numbered 5 gets 6. Sequence numbers within the events alone can therefore have gaps.
  ports::EventRecord record{next_sequence_++, std::move(run_id), std::move(kind), std::move(payload)};
  events_.push_back(record);
  co_return record;
}

// The run id is ignored, so events of all runs are returned together, at most 256 of them, with
// sequences strictly above the one given.
Task<Result<std::vector<ports::EventRecord>>> FakeJournal::events_after(std::string, std::int64_t sequence) {
  std::lock_guard lock(mutex);
  std::vector<ports::EventRecord> out;
  for (const auto& e : events_) {
    if (e.sequence > sequence && out.size() < 256) out.push_back(e);
  }
  co_return out;
}

Task<Result<void>> FakeJournal::queue_input(ports::QueuedInput input) {
  // The log entry and the id are taken before the input is moved into its queue below.
  std::lock_guard lock(mutex);
  log_.push_back("queue_input:" + input.kind);
  queued_log.push_back(input.id);
  inputs_[input.run_id].push_back(std::move(input));
  co_return ok();
}

// Removes the inputs of one kind and leaves the rest in order: from steer, model, steer a take of
// "steer" returns two and leaves model. An input left behind can still hold the run open in
// complete_or_continue.
Task<Result<std::vector<ports::QueuedInput>>> FakeJournal::take_queued_inputs(std::string run_id, std::string kind) {
  // Runs before the lock, so a hook can queue an input at the last moment and have this same call
  // take it.
  if (on_take_queued_inputs) on_take_queued_inputs(run_id, kind);
  std::lock_guard lock(mutex);
  log_.push_back("take_queued_inputs:" + kind);
  std::vector<ports::QueuedInput> taken;
  auto& queue = inputs_[run_id];
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->kind == kind) {
      taken.push_back(std::move(*it));
      // erase returns the element after the removed one, so the iterator must not be advanced
      // again in this branch.
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  co_return taken;
}

Task<Result<void>> FakeJournal::recover_startup() { co_return ok(); }

Task<Result<void>> FakeJournal::delete_conversation(std::string) { co_return ok(); }

// Does not lock: the caller must already hold the mutex, as spawn_agent, take_inbox and
// withdraw_reports do. Builds a running record and files its prompt as the first request.
ports::RunRecord FakeJournal::begin_child_run(agent_types::RunInput input) {
  ports::RunRecord run;
  // Numbered by the count of all known runs, not just child runs: with one run in the map the new
  // id is "child-run-2".
  run.id = "child-run-" + std::to_string(runs.size() + 1);
  run.session_id = input.session_id;
  run.status = "running";
  run.input = std::move(input);
  runs[run.id] = run;
  // A separate copy from the one in runs, so status changes made by run_status do not reach what
  // latest_run() returns.
  latest_runs[run.session_id] = run;
  // The run's request, as the run loop reads it.
  const std::int64_t sequence = next_sequence_++;
  auto request = Message::from_text("user", run.input.prompt);
  transcript.push_back(ports::TranscriptEntry{run.session_id, run.id, request});
  transcript_sequences.push_back(sequence);
  run_inputs[run.id].push_back(ports::RequestSource{run.id, std::move(request), sequence});
  return run;
}

// Creates the link, the child entry and the first run of a child in one locked step. The request
// is recorded first, so repeated and refused spawns count in spawned as well.
Task<Result<ports::SpawnedAgent>> FakeJournal::spawn_agent(std::string parent_session, agents::SpawnRequest request) {
  std::lock_guard lock(mutex);
  log_.push_back("spawn_agent");
  spawned.push_back(request);
  // One parent invocation makes at most one child. A repeat gets the existing link and the child's
  // latest run, with false to say that nothing was created. This comes before the refusal, so a
  // repeat succeeds even when spawn_refusal is set.
  for (const auto& [child, link] : links) {
    if (link.parent_invocation != request.parent_invocation) continue;
    co_return ports::SpawnedAgent{link, latest_runs[child], false};
  }
  if (spawn_refusal) co_return *spawn_refusal;
  ports::AgentLink link;
  link.child_session = request.input.session_id;
  link.parent_session = parent_session;
  link.parent_invocation = request.parent_invocation;
  link.name = request.name;
  link.kind = request.kind;
  link.depth = 1;
  link.scope = request.scope;
  link.report = request.report;
  link.write_scope = request.write_scope;
  link.fork = request.fork;
  link.agent = request.agent;
  if (request.fork) {
    // A fork starts from a copy of the parent conversation.
    const std::size_t parent_entries = transcript.size();
    // The bound is the length from before the loop, since the loop appends to the same list. Each
    // entry is copied to a local first because push_back may reallocate the storage it came from.
    for (std::size_t i = 0; i < parent_entries; ++i) {
      if (transcript[i].session_id != parent_session) continue;
      auto copy = transcript[i];
      copy.session_id = link.child_session;
      // The copied entry belongs to no run of the child, so its run id is cleared. It also gets a
      // new sequence number.
      copy.run_id.reset();
      transcript.push_back(std::move(copy));
      transcript_sequences.push_back(next_sequence_++);
    }
  }
  links[link.child_session] = link;
  ports::ChildAgent child;
  // The child entry has its own copy of the link. Later changes made through links, such as a new
  // report setting, are not seen by child_links().
  child.link = link;
  child.model = request.input.settings.model;
  child.effort = request.input.settings.reasoning_effort;
  children.push_back(child);
  // Started after the fork copy, so the child's prompt gets a higher sequence number than the
  // history before it.
  auto run = begin_child_run(request.input);
  co_return ports::SpawnedAgent{link, run, true};
}

Task<Result<std::vector<ports::ChildAgent>>> FakeJournal::child_links(std::string parent_session) {
  std::lock_guard lock(mutex);
  if (child_links_failure) co_return *child_links_failure;
  std::vector<ports::ChildAgent> out;
  for (const auto& child : children) {
    if (child.link.parent_session == parent_session) out.push_back(child);
  }
  co_return out;
}

Task<Result<std::optional<ports::AgentLink>>> FakeJournal::link_of_invocation(std::string invocation_id) {
  std::lock_guard lock(mutex);
  for (const auto& [child, link] : links) {
    if (link.parent_invocation == invocation_id) co_return std::optional<ports::AgentLink>(link);
  }
  co_return std::optional<ports::AgentLink>();
}

// Reads the grant without removing it, so repeated calls give the same answer until the test
// changes the map.
Task<Result<std::optional<Grant>>> FakeJournal::pending_grant(std::string session_id) {
  std::lock_guard lock(mutex);
  auto it = pending_grants.find(session_id);
  co_return it == pending_grants.end() ? std::optional<Grant>() : std::optional<Grant>(it->second);
}

Task<Result<std::optional<ports::AgentLink>>> FakeJournal::link_of_child(std::string session_id) {
  std::lock_guard lock(mutex);
  auto it = links.find(session_id);
  co_return it == links.end() ? std::optional<ports::AgentLink>() : std::optional<ports::AgentLink>(it->second);
}

Task<Result<std::optional<std::string>>> FakeJournal::parent_awaiting(std::string run_id) {
  std::lock_guard lock(mutex);
  // An entry set by the test wins over everything below, whatever the run's state and even when
  // children_report is off.
  if (auto it = awaiting.find(run_id); it != awaiting.end()) co_return std::optional<std::string>(it->second);
  if (!children_report) co_return std::optional<std::string>();
  // Every ended run of a child leaves a report its parent waits for.
  auto run = runs.find(run_id);
  // Any status other than "running" counts as ended. An unknown run, or one whose session has no
  // parent link, has nobody waiting for it.
  if (run == runs.end() || run->second.status == "running") co_return std::optional<std::string>();
  auto link = links.find(run->second.session_id);
  if (link == links.end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(link->second.parent_session);
}

Task<Result<std::vector<agent_types::agents::AgentReport>>> FakeJournal::pending_reports(std::string) {
  co_return std::vector<agent_types::agents::AgentReport>();
}

Task<Result<std::optional<ports::RunRecord>>> FakeJournal::latest_run(std::string session_id) {
  std::lock_guard lock(mutex);
  auto it = latest_runs.find(session_id);
  co_return it == latest_runs.end() ? std::optional<ports::RunRecord>() : std::optional<ports::RunRecord>(it->second);
}

Task<Result<std::vector<std::string>>> FakeJournal::release_helpers(std::string child_session) {
  std::lock_guard lock(mutex);
  log_.push_back("release_helpers:" + child_session);
  // Checked before anything is changed, so a scripted failure leaves the link and the inbox as
  // they were.
  if (auto it = agent_failures.find("release_helpers"); it != agent_failures.end()) co_return it->second;
  auto link = links.find(child_session);
  if (link == links.end()) {
    co_return Error::coded("agent_not_found", "No agent of this conversation has that name.");
  }
  link->second.state = ports::AgentState::cancelled;
  // Messages still waiting are dropped along with the cancelled agent, so a later take_inbox finds
  // none of them and starts no run. The list returned is the one the test put in released.
  inbox.erase(child_session);
  auto it = released.find(child_session);
  co_return it == released.end() ? std::vector<std::string>() : it->second;
}

Task<Result<bool>> FakeJournal::is_parent_run(std::string) { co_return false; }

Task<Result<bool>> FakeJournal::stop_requested(std::string run_id) {
  {
    // Locked in a block of its own so that the mutex is free while the hook is awaited. The stop
    // flag is read after the hook, so a stop that the hook requests is seen by this same call.
    std::lock_guard lock(mutex);
    log_.push_back("stop_requested");
  }
  if (before_stop_requested) co_await before_stop_requested(run_id);
  std::lock_guard lock(mutex);
  co_return stops.count(run_id) != 0;
}

Task<Result<void>> FakeJournal::fork_conversation(std::string, std::string) {
  co_return Error::coded("fork_source_unknown", "There is nothing to copy from that conversation.");
}

Task<Result<ports::MessageDelivery>> FakeJournal::message_agent(agents::MessageRequest request) {
  std::lock_guard lock(mutex);
  log_.push_back("message_agent:" + request.child_session);
  messages.push_back(request);
  // A scripted answer ends the call before the text reaches the inbox. The request is still listed
  // in messages.
  if (message_answer) co_return *message_answer;
  inbox[request.child_session].push_back(request.text);
  co_return ports::MessageDelivery{};
}

Task<Result<ports::NoticeDelivery>> FakeJournal::record_report(agents::NoticeRequest request) {
  std::lock_guard lock(mutex);
  notices.push_back(std::move(request));
  co_return notice_answer;
}

Task<Result<void>> FakeJournal::set_agent_report(std::string child_session, std::optional<bool> report,
                                                 bool report_next) {
  std::lock_guard lock(mutex);
  if (auto it = agent_failures.find("set_agent_report"); it != agent_failures.end()) co_return it->second;
  // Writes each call as child:report:next, for example "c1:true:next", or "c1:none:-" when no
  // report value is given and report_next is false.
  report_settings.push_back(child_session + ":" + (report ? (*report ? "true" : "false") : "none") + ":" +
                            (report_next ? "next" : "-"));
  // No value means that the link keeps its present setting, which differs from setting it to
  // false.
  if (report) {
    if (auto it = links.find(child_session); it != links.end()) it->second.report = *report;
  }
  co_return ok();
}

// Turns the waiting messages of a child into the prompt of a new run. An empty inbox gives an
// empty optional and starts nothing.
Task<Result<std::optional<ports::RunRecord>>> FakeJournal::take_inbox(agent_types::RunInput next,
                                                                      std::vector<std::string> write_scope) {
  std::lock_guard lock(mutex);
  log_.push_back("take_inbox:" + next.session_id);
  std::string scope;
  // Joins the places with commas, so "a" and "b" are recorded as "a,b". This is done before the
  // failures are looked at, so failed attempts have their scope on record too.
  for (const auto& place : write_scope) scope += (scope.empty() ? "" : ",") + place;
  take_inbox_scopes.push_back(scope);
  // Each call uses up one failure from the front and leaves the inbox alone, so a retry after the
  // last of them still finds the messages.
  if (!take_inbox_failures.empty()) {
    auto failure = take_inbox_failures.front();
    take_inbox_failures.pop_front();
    co_return failure;
  }
  auto it = inbox.find(next.session_id);
  if (it == inbox.end() || it->second.empty()) co_return std::optional<ports::RunRecord>();
  next.request_id = "messages:" + next.session_id;
  next.prompt.clear();
  // Replaces the prompt passed in: messages "x" and "y" become one prompt with a blank line
  // between them.
  for (const auto& text : it->second) next.prompt += (next.prompt.empty() ? "" : "\n\n") + text;
  inbox.erase(it);
  co_return std::optional<ports::RunRecord>(begin_child_run(std::move(next)));
}

// Turns messages that could not start a run into one failed report and empties the inbox. The
// attempt is recorded first, even if it then fails or finds no messages.
Task<Result<std::optional<agent_types::agents::AgentReport>>> FakeJournal::fail_inbox(std::string child_session,
                                                                                       std::string code) {
  std::lock_guard lock(mutex);
  failed_inboxes.emplace_back(child_session, code);
  if (fail_inbox_failure) co_return *fail_inbox_failure;
  auto it = inbox.find(child_session);
  if (it == inbox.end() || it->second.empty()) co_return std::optional<agent_types::agents::AgentReport>();
  agent_types::agents::AgentReport report;
  report.child_session = child_session;
  if (auto link = links.find(child_session); link != links.end()) report.parent_session = link->second.parent_session;
  report.status = "failed";
  report.error = code;
  // The count has to be taken before the inbox entry is erased below, which invalidates the
  // iterator.
  report.text = std::to_string(it->second.size()) + " message(s) to this agent could not start a run.";
  report.delivery = agent_types::agents::ReportDelivery::pending;
  inbox.erase(it);
  reports.push_back(report);
  co_return std::optional<agent_types::agents::AgentReport>(report);
}

Task<Result<std::vector<std::string>>> FakeJournal::children_with_reports() {
  std::lock_guard lock(mutex);
  if (auto it = agent_failures.find("children_with_reports"); it != agent_failures.end()) co_return it->second;
  co_return interrupted_helpers;
}

// Resumes an interrupted helper once: its entry is removed, so a second call for the same session
// gives an empty optional. Sessions that are not in the list start nothing.
Task<Result<std::optional<ports::RunRecord>>> FakeJournal::withdraw_reports(agent_types::RunInput resume,
                                                                            std::vector<std::string>) {
  std::lock_guard lock(mutex);
  auto helper = std::find(interrupted_helpers.begin(), interrupted_helpers.end(), resume.session_id);
  if (helper == interrupted_helpers.end()) co_return std::optional<ports::RunRecord>();
  interrupted_helpers.erase(helper);
  // Read before begin_child_run, which overwrites latest_runs for this session with the new run.
  // The new run then names the interrupted one: "child-run-2" gives the request id
  // "resume:child-run-2".
  const auto interrupted = latest_runs[resume.session_id].id;
  withdrawn.push_back(interrupted);
  resume.request_id = "resume:" + interrupted;
  resume.resume_run_id = interrupted;
  co_return std::optional<ports::RunRecord>(begin_child_run(std::move(resume)));
}

Task<Result<std::vector<std::string>>> FakeJournal::children_with_inbox() {
  std::lock_guard lock(mutex);
  if (auto it = agent_failures.find("children_with_inbox"); it != agent_failures.end()) co_return it->second;
  co_return waiting_children;
}

Task<Result<std::vector<std::string>>> FakeJournal::parents_with_reports() {
  std::lock_guard lock(mutex);
  if (auto it = agent_failures.find("parents_with_reports"); it != agent_failures.end()) co_return it->second;
  co_return waiting_parents;
}

// Records the pair as "old->new" before the scripted failure applies, so failed attempts are
// listed too. The callback passed in is not called.
Task<Result<void>> FakeJournal::prepare_resume(std::string resumed_run, std::string resume_run, ports::ResumeContext,
                                               std::function<void()>) {
  std::lock_guard lock(mutex);
  resumes.push_back(resumed_run + "->" + resume_run);
  if (prepare_resume_failure) co_return *prepare_resume_failure;
  co_return ok();
}

Task<Result<void>> FakeJournal::resume_failed(std::string run_id) {
  std::lock_guard lock(mutex);
  resume_failures.push_back(std::move(run_id));
  co_return ok();
}

}  // namespace kovra::agent_core::fakes
