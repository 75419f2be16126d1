/*
 * Gives the interfaces between the agent core and its tools, policies, hosts and stores their
 * default answers, and turns two record types into JSON through field tables. A default either
 * lets the run go on with nothing to add (success, an empty list, no value) or refuses with a
 * coded error. The journal's combined reads and writes are built from its single calls, made one
 * after the other, and the first failure ends them. The planner pages its history through such a
 * combined read, so rows and run states reach it together.
 */
#include "kovra/agent_core/ports.hpp"

#include <boost/json.hpp>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

// The specialisations stand before the to_value methods because a template has to be specialised
// before its first use.
template <>
struct Codec<agent_core::ports::RunRecovery> : Record<agent_core::ports::RunRecovery> {
  using T = agent_core::ports::RunRecovery;
  static constexpr std::string_view name = "RunRecovery";
  static constexpr auto fields() {
    return std::make_tuple(required("generation", &T::generation), required("code", &T::code),
                           required("needs_confirmation", &T::needs_confirmation));
  }
};

template <>
struct Codec<agent_core::ports::StepRecord> : Record<agent_core::ports::StepRecord> {
  using T = agent_core::ports::StepRecord;
  static constexpr std::string_view name = "StepRecord";
  static constexpr auto fields() {
    // The names in quotes are the JSON keys, so renaming one changes the stored or sent form even
    // when the member keeps its name.
    return std::make_tuple(required("index", &T::index), optional("step_id", &T::step_id),
                           required("action", &T::action), required("state", &T::state),
                           optional("receipt", &T::receipt));
  }
};

}  // namespace kovra::json

namespace kovra::agent_core::ports {

json::Value RunRecovery::to_value() const { return json::to_json_value(*this); }

json::Value StepRecord::to_value() const { return json::to_json_value(*this); }

// ---------------------------------------------------------------------------------------------
// Tool

Task<Result<std::optional<ToolResult>>> Tool::preflight(Invocation) { co_return std::optional<ToolResult>(); }

Task<Result<void>> Tool::end_run(std::string) { co_return ok(); }

// Answers true although the base end_run does nothing, so a tool that adds cleanup need not
// override this as well; one without cleanup has to say so itself.
Task<bool> Tool::has_run_cleanup(std::string) { co_return true; }

// Without a tool's own check nobody can tell whether the call took effect. That is answered as a
// successful Result with an uncertain outcome, so a caller has to look at the outcome and not only
// for an error.
Task<Result<ToolResult>> Tool::reconcile(Invocation) {
  ToolResult result;
  result.outcome = Outcome::uncertain;
  json::Object data;
  data.emplace("reason",
               boost::json::string_view(kReconciliationUnavailable.data(), kReconciliationUnavailable.size()));
  result.data = std::move(data);
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// PolicyProvider

Task<Result<void>> PolicyProvider::check_web_search() { co_return Error::coded(kWebSearchNotGranted); }

// Refused by default, like web search: a provider has to grant it explicitly.
Task<Result<void>> PolicyProvider::check_image_generation() { co_return Error::coded(kImageGenerationNotGranted); }

// Passes on only invocation.tool and the grant. A provider whose decision depends on the rest of
// the invocation has to override this form, as authorize never sees it.
Task<Result<PolicyDecision>> PolicyProvider::authorize_invocation(Grant grant, Invocation invocation) {
  co_return co_await authorize(std::move(invocation.tool), std::move(grant));
}

// No value is a different answer from an empty list, so callers have to keep the two apart.
Task<Result<std::optional<std::vector<std::string>>>> PolicyProvider::resource_scopes() {
  co_return std::optional<std::vector<std::string>>();
}

Task<Result<Grant>> PolicyProvider::narrow_grant(Grant, json::Value) {
  // A refusal of the agent operation, so the start is rejected with this code, not a generic one.
  const agent_types::agents::AgentRefusal refusal{std::string(kDelegationNotSupported),
                                                  std::string(kDelegationNotSupportedText)};
  co_return engine::agent_refusal(refusal);
}

Task<Result<std::vector<std::string>>> PolicyProvider::write_scope(Grant) { co_return std::vector<std::string>(); }

// ---------------------------------------------------------------------------------------------
// RunHost

Task<Result<void>> RunHost::check_skill_access(RunRecord, Grant, async::CancellationToken) { co_return ok(); }

// The default context is JSON null, not an empty object.
Task<Result<json::Value>> RunHost::recovery_context(RunRecord, Settings, Grant) { co_return json::Value(); }

Task<Result<void>> RunHost::grant_changed(RunRecord, Grant, Grant) { co_return ok(); }

Task<Result<void>> RunHost::hand_over_model(RunRecord, Settings, Settings) { co_return ok(); }

Task<Result<void>> RunHost::recovery_notice(RunRecord, RecoveryNotice) { co_return ok(); }

Task<Result<void>> RunHost::prepare_approval(RunRecord, Invocation, async::CancellationToken) { co_return ok(); }

// Success with a null pointer: nothing is held for the invocation, and null here does not mean
// that admission failed.
Task<Result<std::shared_ptr<void>>> RunHost::admit_resources(RunRecord, Invocation, async::CancellationToken) {
  co_return std::shared_ptr<void>();
}

// The requested tools come back unfiltered and in the same order.
Task<Result<std::vector<ToolDefinition>>> RunHost::capabilities(RunRecord, Settings, Grant,
                                                                 std::vector<ToolDefinition> requested) {
  co_return requested;
}

Task<Result<bool>> RunHost::maintenance(RunRecord) { co_return false; }

// An unknown tool is a null pointer inside a successful Result, so a caller checks the Result
// first and then the pointer.
Task<Result<std::shared_ptr<Tool>>> RunHost::find_tool(RunRecord, Settings, Grant, std::string) {
  co_return std::shared_ptr<Tool>();
}

Task<Result<std::optional<AgentLimits>>> RunHost::agent_limits(RunRecord, Grant) {
  co_return std::optional<AgentLimits>();
}

Task<Result<json::Array>> RunHost::provider_models(std::string) { co_return json::Array(); }

// Does not go through the overload above: a host that answers one of them leaves the other empty.
Task<Result<std::vector<ModelChoice>>> RunHost::provider_models(RunRecord, Settings, Grant) {
  co_return std::vector<ModelChoice>();
}

Task<Result<std::vector<OtherAgent>>> RunHost::agent_catalog(RunRecord, Grant) { co_return std::vector<OtherAgent>(); }

// Accepts no model or the one base already names. With base on "a", a request for "a" passes and
// one for "b" fails before the effort is looked at. Apart from the effort, base comes back
// unchanged.
Task<Result<Settings>> RunHost::settings(std::optional<std::string> model, Settings base,
                                         std::optional<agent_types::settings::ReasoningEffort> effort) {
  if (model && *model != base.model) {
    co_return Error::coded(kAgentModelUnavailable, "This host cannot run " + *model + " for an agent.");
  }
  if (effort) base.reasoning_effort = *effort;
  co_return base;
}

Task<Result<json::Array>> RunHost::other_agents(RunRecord) { co_return json::Array(); }

// No value, not an error: the host supplies no grant of its own here.
Task<Result<std::optional<Grant>>> RunHost::agent_grant(RunRecord, json::Value, std::string) {
  co_return std::optional<Grant>();
}

Task<Result<void>> RunHost::start_run(std::string) { co_return ok(); }

Task<Result<RunRecord>> RunHost::run_started(RunRecord run) { co_return run; }

// Hands the same control back, so by default the optional holds a value.
Task<Result<std::optional<engine::RunControl>>> RunHost::run_started(RunRecord, engine::RunControl control) {
  co_return std::optional<engine::RunControl>(std::move(control));
}

Task<void> RunHost::run_ended(RunRecord, Result<void>) { co_return; }

Task<Result<std::optional<ApplicationAgent>>> RunHost::application_agent(RunRecord, Grant, std::string) {
  co_return std::optional<ApplicationAgent>();
}

// The run record is dropped and the shorter overload decides, so its refusal of another model
// holds here too.
Task<Result<Settings>> RunHost::settings(RunRecord, Settings base, std::optional<std::string> model,
                                         std::optional<agent_types::settings::ReasoningEffort> effort) {
  co_return co_await settings(std::move(model), std::move(base), effort);
}

// ---------------------------------------------------------------------------------------------
// Journal

Task<Result<void>> ContextStore::skill_store_ready() { co_return ok(); }

// Writing fails where the read below succeeds with an empty list: a snapshot is never reported as
// stored when it was dropped.
Task<Result<void>> ContextStore::store_skill_snapshot(std::string, json::Value) {
  co_return Error::coded(kSkillStoreUnavailable);
}

Task<Result<std::vector<json::Value>>> ContextStore::skill_snapshots(std::vector<std::string>) {
  co_return std::vector<json::Value>();
}

// Accepts the files without keeping them, unlike a snapshot, which is refused.
Task<Result<void>> ContextStore::record_skill_files(std::string, std::string, std::string, std::vector<json::Value>) {
  co_return ok();
}

Task<Result<void>> ContextStore::skill_access(std::string, std::shared_ptr<agent_skills::SkillAccess>) {
  co_return Error::coded(kSkillAccessUnavailable);
}

// The callback is dropped and never called; success only means that the registration did no harm.
Task<Result<void>> ContextStore::on_skill_change(std::function<Task<Result<void>>()>) { co_return ok(); }

// Returns at once and does not wait for the cancellation.
Task<Result<void>> ContextStore::watch_skills(std::string, async::CancellationToken) { co_return ok(); }

Task<Result<void>> ContextStore::end_run(std::string) { co_return ok(); }

Task<Result<void>> ContextStore::prepare_resume(std::string, std::string, ResumeContext, std::function<void()>) {
  co_return ok();
}

Task<Result<void>> ContextStore::resume_failed(std::string) { co_return ok(); }

Task<Result<void>> StepJournal::ready() { co_return ok(); }

namespace {

// Watches by waiting: it knows no run and reads no journal, so after a wake the caller has to read
// the inputs itself to learn whether something arrived.
class PollingWatch final : public InputWatch {
 public:
  PollingWatch(std::shared_ptr<const async::Clock> clock, async::Duration poll)
      : clock_(std::move(clock)), poll_(poll) {}
  // The answer is the sleep's own, not a finding about the inputs. The token goes into the sleep
  // so that a cancelled wait need not last the whole interval.
  Task<bool> changed(async::CancellationToken cancellation) override {
    return async::sleep_for(clock_, poll_, std::move(cancellation));
  }
  // Tells the caller that a wake comes from the timer, so an input can wait up to one poll
  // interval before it is seen.
  bool wakes_on_change() const noexcept override { return false; }

 private:
  // Shared ownership keeps the clock alive for as long as the watch, even if the caller lets go of
  // its own handle.
  std::shared_ptr<const async::Clock> clock_;
  async::Duration poll_;
};

}  // namespace

// The run ids are ignored, as polling needs none; a store that can signal changes has to override
// this to use them.
std::unique_ptr<InputWatch> JournalStore::watch_inputs(std::span<const std::string>,
                                                       std::shared_ptr<const async::Clock> clock,
                                                       async::Duration poll) const {
  return std::make_unique<PollingWatch>(std::move(clock), poll);
}

std::unique_ptr<InputWatch> JournalStore::watch_stop(const std::string& run_id,
                                                     std::shared_ptr<const async::Clock> clock,
                                                     async::Duration poll) const {
  // A stop is watched as any input of this one run, so a wake does not prove that a stop was
  // requested. The span points at the caller's string and lasts only for this call; a watch_inputs
  // that needs the id later has to copy it.
  return watch_inputs(std::span<const std::string>(&run_id, 1), std::move(clock), poll);
}

// Entries are appended in their order and the event last, so the event is not appended when an
// entry fails. Entries appended before the failure are not taken back here.
Task<Result<std::optional<PendingInputs>>> JournalStore::record_planned_turn(std::vector<TranscriptEntry> entries,
                                                                            std::string run_id, std::string kind,
                                                                            json::Value payload) {
  for (auto& entry : entries) KOVRA_CO_TRY_VOID(co_await append_transcript(std::move(entry)));
  auto stored = co_await append_event(std::move(run_id), std::move(kind), std::move(payload));
  if (!stored) co_return std::move(stored).error();
  // No value says that pending inputs were not read along with the turn, which is not the same as
  // having found none.
  co_return std::optional<PendingInputs>();
}

// Picks the rows for which the planner's take_page may need a lifecycle note: user messages of
// other runs. Order and duplicates are kept: two user rows of r1, an assistant row of r2 and a
// user row of run_id itself give r1 twice.
std::vector<std::string> runs_to_state(const std::vector<agent_types::context::JournalRow>& rows,
                                       std::string_view run_id) {
  std::vector<std::string> runs;
  for (const auto& row : rows) {
    if (row.run_id != run_id && row.message.role == "user") runs.push_back(row.run_id);
  }
  return runs;
}

// One id per entry, repeats included, and no run is left out, not even the current one.
std::vector<std::string> runs_of_entries(const RequestSourcePage& page) {
  std::vector<std::string> runs;
  for (const auto& entry : page.entries) runs.push_back(entry.run_id);
  return runs;
}

Task<Result<RequestSourceRead>> ContextStore::request_sources_with_states(std::string session_id,
                                                                         std::optional<std::int64_t> cursor,
                                                                         std::uint32_t page_size) {
  RequestSourceRead out;
  KOVRA_CO_TRY(out.page, co_await request_sources(session_id, cursor, page_size));
  // Without a page there are no entries to ask states for, and reading through the empty optional
  // would be undefined. The states then stay empty.
  if (!out.page) co_return out;
  KOVRA_CO_TRY(out.states, co_await run_states(std::move(session_id), runs_of_entries(*out.page)));
  co_return out;
}

// Reads the rows first because they decide which runs' states are needed.
Task<Result<TranscriptPage>> ContextStore::transcript_page(std::string session_id, std::int64_t sequence,
                                                           std::string run_id) {
  TranscriptPage out;
  KOVRA_CO_TRY(out.rows, co_await transcript_after(session_id, sequence));
  if (out.rows.empty()) {
    // Set only when the read found no rows; a page with rows leaves the flag at its default. The
    // planner ends its paging on either sign, an empty page or this flag on the page before.
    out.last = true;
    co_return out;
  }
  KOVRA_CO_TRY(out.states, co_await run_states(std::move(session_id), runs_to_state(out.rows, run_id)));
  co_return out;
}

// Only the stop is really looked up. The list of kinds is the same for any run, so a kind in it
// means that such an input may be waiting, not that one is.
Task<Result<PendingInputs>> JournalStore::pending_inputs(std::string run_id) {
  PendingInputs out;
  KOVRA_CO_TRY(out.stop, co_await stop_requested(std::move(run_id)));
  out.kinds = {"steer", "model", "grant", "agent_report", "compact", "follow_up", "approval"};
  co_return out;
}

// The run is begun as usual and the answer carries nothing beyond a default WatchedBegin.
Task<Result<WatchedBegin>> JournalStore::begin_watched_run(std::string run_id, std::uint64_t generation) {
  KOVRA_CO_TRY_VOID(co_await begin_run(std::move(run_id), generation));
  co_return WatchedBegin{};
}

// The run has to be loaded first, since its session_id is what the unresolved invocations are
// looked up by.
Task<Result<RunOpening>> JournalStore::open_run(std::string run_id) {
  RunOpening out;
  KOVRA_CO_TRY(out.run, co_await load_run(std::move(run_id)));
  KOVRA_CO_TRY(out.unresolved, co_await unresolved_invocations(out.run.session_id));
  co_return out;
}

// Makes the planner's own opening reads ahead of it, plus the unresolved invocations. Transcript
// pages and request sources are not filled in, so the planner then starts at the summary's
// sequence and pages the journal itself.
Task<Result<TurnInputs>> JournalStore::turn_inputs(std::string session_id, std::string run_id, TurnReads reads) {
  TurnInputs out;
  KOVRA_CO_TRY(out.run_requests, co_await run_requests(run_id));
  KOVRA_CO_TRY(out.skills, co_await active_skills(run_id));
  KOVRA_CO_TRY(out.unresolved, co_await unresolved_invocations(session_id));
  KOVRA_CO_TRY(out.summary, co_await latest_summary(session_id));
  KOVRA_CO_TRY(out.checkpoint, co_await checkpoint(session_id));
  KOVRA_CO_TRY(out.marks, co_await history_marks(session_id));
  // Skips the query when no run's state is wanted. It is also the last use of session_id, which is
  // why the string may be moved here and not in the reads above.
  if (!reads.states_of.empty()) {
    KOVRA_CO_TRY(out.states, co_await run_states(std::move(session_id), std::move(reads.states_of)));
  }
  co_return out;
}

Task<Result<void>> JournalStore::open_provider_stream(std::string run_id, std::string stream_id, Settings settings,
                                                      std::string fingerprint) {
  // The stream is opened before the operation begins, and a failure here means that no operation
  // is started. The ids are copied because the second call still needs them.
  KOVRA_CO_TRY_VOID(co_await open_model_stream(run_id, stream_id, false));
  co_return co_await begin_provider_operation(std::move(run_id), std::move(stream_id), std::move(settings),
                                              std::move(fingerprint));
}

// Events are recorded one by one in their order. If the second of three fails, the first stays
// recorded and the third is not tried; an empty list succeeds.
Task<Result<void>> JournalStore::record_model_events(std::string stream_id, std::vector<ModelEvent> events) {
  for (auto& event : events) KOVRA_CO_TRY_VOID(co_await record_model_event(stream_id, std::move(event)));
  co_return ok();
}

Task<Result<void>> JournalStore::recover_run(std::string, std::string) {
  co_return Error::coded("journal_recovery_unsupported", kRecoveryUnsupported);
}

// The number is ignored and the result is stored through finish_tool; a store that needs it has to
// override this form.
Task<Result<void>> JournalStore::record_tool_result(std::string invocation_id, ToolResult result, std::uint64_t) {
  co_return co_await finish_tool(std::move(invocation_id), std::move(result));
}

// Succeeds without recording the result it is given.
Task<Result<void>> JournalStore::settle_abandoned_call(std::string, ToolResult) { co_return ok(); }

Task<Result<void>> JournalStore::import_session(std::string, std::string) {
  co_return Error::coded(kSessionImportUnsupported);
}

Task<Result<void>> JournalStore::import_session_entries(json::Value) {
  co_return Error::coded(kSessionImportUnsupported);
}

// This and the agent calls below fail with one shared code, so a store without agent support
// refuses a message instead of losing it.
Task<Result<MessageDelivery>> JournalStore::message_agent(agents::MessageRequest) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<NoticeDelivery>> JournalStore::record_report(agents::NoticeRequest) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<void>> JournalStore::set_agent_report(std::string, std::optional<bool>, bool) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::optional<RunRecord>>> JournalStore::take_inbox(agent_types::RunInput, std::vector<std::string>) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::optional<agent_types::agents::AgentReport>>> JournalStore::fail_inbox(std::string, std::string) {
  co_return Error::coded(kAgentJournalUnavailable);
}

// An error and not an empty list, which would read as no child having a report.
Task<Result<std::vector<std::string>>> JournalStore::children_with_reports() {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::optional<RunRecord>>> JournalStore::withdraw_reports(agent_types::RunInput,
                                                                       std::vector<std::string>) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::optional<RunRecord>>> JournalStore::consume_reports(agent_types::RunInput) {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::vector<std::string>>> JournalStore::children_with_inbox() {
  co_return Error::coded(kAgentJournalUnavailable);
}

Task<Result<std::vector<std::string>>> JournalStore::parents_with_reports() {
  co_return Error::coded(kAgentJournalUnavailable);
}

// Gives JSON null for a failure that as_model_failure does not recognise, so callers need no error
// path.
json::Value ModelBackend::failure_diagnostic(const Error& failure) const {
  if (auto model = failure::as_model_failure(failure)) return model->diagnostic;
  return nullptr;
}

// Reduces what append_event answers to success or failure. The strings live in the coroutine, but
// the journal is held by reference, so the caller has to keep it alive until the task has
// finished.
Task<Result<void>> emit(JournalStore& journal, std::string run_id, std::string kind, json::Value payload) {
  auto stored = co_await journal.append_event(std::move(run_id), std::move(kind), std::move(payload));
  if (!stored) co_return std::move(stored).error();
  co_return ok();
}

// Spares callers with an object the wrapping into a Value; the same lifetime rule holds for the
// journal.
Task<Result<void>> emit(JournalStore& journal, std::string run_id, std::string kind, json::Object payload) {
  json::Value value(std::move(payload));
  auto stored = co_await journal.append_event(std::move(run_id), std::move(kind), std::move(value));
  if (!stored) co_return std::move(stored).error();
  co_return ok();
}

}  // namespace kovra::agent_core::ports
