// The turn steps of one run over the agent's ports.

#include "kovra/agent_core/session.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/kept_projections.hpp"
#include "kovra/agent_core/model_call.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/agent_core/tool_batch.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_core::engine {

namespace {

using agent_types::Invocation;
using agent_types::context::Message;

// Takes the run's pending inputs of `kind` when the look found some; whether any was taken.
async::Task<Result<bool>> took_any(ports::JournalStore& journal, const ports::PendingInputs& pending,
                                   std::string run_id, std::string kind) {
  // The earlier look spares a journal write when nothing of this kind was waiting. The answer
  // rests on what was really taken, so a take that comes back empty gives false.
  if (!pending.has(kind)) co_return false;
  KOVRA_CO_TRY(auto inputs, co_await journal.take_queued_inputs(std::move(run_id), std::move(kind)));
  co_return !inputs.empty();
}

}  // namespace

// settings_ and grant_ are copied from the member run_, because the parameter has been moved from
// by then. Members initialise in declaration order, so run_ must stay declared ahead of both.
SessionRuntime::SessionRuntime(Agent agent, DispatchServices services, ports::RunRecord run, RunControl control,
                               std::shared_ptr<EndClaimSlot> end_claim)
    : agent_(std::move(agent)),
      services_(std::move(services)),
      run_(std::move(run)),
      settings_(run_.input.settings),
      grant_(run_.input.grant),
      control_(std::move(control)),
      end_claim_(std::move(end_claim)) {}

async::Task<Result<void>> SessionRuntime::check_hosted_tools() {
  // The key covers the policy revision, the grant and the settings. While none of them changes,
  // later turns skip both policy checks.
  auto key = request_key(agent_.policy()->revision(), grant_, settings_);
  if (key == request_key_) co_return ok();
  if (settings_.web_search) {
    auto allowed = co_await agent_.policy()->check_web_search();
    if (!allowed) co_return Error::coded(ports::kWebSearchNotGranted);
  }
  if (settings_.image_generation) {
    auto allowed = co_await agent_.policy()->check_image_generation();
    if (!allowed) co_return Error::coded(ports::kImageGenerationNotGranted);
  }
  // Kept only once both passed, so a refused environment is checked again next turn.
  request_key_ = std::move(key);
  co_return ok();
}

// Builds the next model request into prepared_, which respond() then consumes. Done ends without a
// model call, Ready allows one, and Replan says the inputs changed while the request was being
// built.
async::Task<Result<coordinator::TurnPlan>> SessionRuntime::prepare_turn(bool force_compaction) {
  auto& journal = *agent_.journal();
  // One look at what waits serves every take before the plan: no step between them writes an
  // input, and one that arrives meanwhile is taken at the look after the plan. The first turn's
  // look came with the run's opening when nothing was dispatched since.
  auto first_look = std::exchange(first_look_, std::nullopt);
  if (!first_look) {
    KOVRA_CO_TRY(first_look, co_await journal.pending_inputs(run_.id));
  }
  const auto pending = std::move(*first_look);
  if (pending.stop) {
    // The flag is set before the cancellation, so whoever the cancellation wakes already sees it.
    // The run's end reads the flag to record "cancelled"; with the cancellation alone it would
    // record "interrupted".
    control_.stop->store(true);
    control_.cancellation.cancel();
    co_return coordinator::cancelled();
  }
  // Whether the inputs changed does not matter here, since the request is built further down. The
  // same check after the plan does use its answer.
  KOVRA_CO_TRY_VOID(co_await check_task_inputs(agent_, run_, settings_, grant_, pending));
  KOVRA_CO_TRY_VOID(co_await took_any(journal, pending, run_.id, "agent_report"));
  KOVRA_CO_TRY_VOID(co_await check_hosted_tools());
  KOVRA_CO_TRY(const bool maintenance, co_await agent_.host()->maintenance(run_));

  // A forced compaction or a maintenance run keeps both flags true and leaves a queued "compact"
  // input untouched. Otherwise forced is false, and wanted is true only if such an input was taken
  // now.
  bool wanted = true;
  bool forced = true;
  if (!force_compaction && !maintenance) {
    forced = false;
    KOVRA_CO_TRY(wanted, co_await took_any(journal, pending, run_.id, "compact"));
  }
  KOVRA_CO_TRY(auto prepared, co_await prepare_request(agent_, services_, run_, settings_, grant_,
                                                       control_.cancellation, memory_, wanted, forced));
  // Kept for batches(), which passes it on when this turn's calls are run.
  result_limit_ = prepared.result_limit;
  // The journal's look after the turn was recorded, when it made one, is the look after the plan.
  auto looked = std::exchange(prepared.pending, std::nullopt);
  prepared_ = std::move(prepared);
  if (maintenance) co_return coordinator::TurnPlan::Done;

  // Inputs that changed since the first check make the request just built outdated, so the turn is
  // planned again instead of sent.
  KOVRA_CO_TRY(const bool changed, co_await check_task_inputs(agent_, run_, settings_, grant_, std::move(looked)));
  co_return changed ? coordinator::TurnPlan::Replan : coordinator::TurnPlan::Ready;
}

async::Task<Result<coordinator::TurnAnswer>> SessionRuntime::respond(std::uint32_t) {
  ports::RecoveryNotice at_work{ports::RecoveryNotice::ModelAtWork{}};
  KOVRA_CO_TRY_VOID(co_await agent_.host()->recovery_notice(run_, std::move(at_work)));
  if (!prepared_) co_return Error::coded("missing_request", kMissingRequest);
  // Moved out and reset, so one prepared request is sent at most once. A second call without a new
  // prepare_turn() gets "missing_request".
  PreparedRequest prepared = std::move(*prepared_);
  prepared_.reset();

  // Copied before the request is moved into the model call, so that definition_of() can still look
  // up the tools the model was offered, deferred ones included.
  offered_ = prepared.deferred_tools;
  offered_.insert(offered_.end(), prepared.request.tools.begin(), prepared.request.tools.end());
  KOVRA_CO_TRY(auto call, co_await call_model(agent_, run_, control_.cancellation, std::move(prepared.request),
                                              false, services_.clock));
  auto& response = call.response;
  // Must come before the message is moved into the answer below, since it reads the message.
  KOVRA_CO_TRY_VOID(prepared.basis.bind(response.message, response.usage, response.truncated));
  // record_response() needs this id and clears it. While it is set, the answer counts as not
  // journaled, and run_turns() closes its stream.
  response_id_ = std::move(call.stream_id);
  co_return coordinator::TurnAnswer{std::move(response.message), response.truncated};
}

async::Task<Result<void>> SessionRuntime::context_overflow() { co_return ok(); }

// The agent's own tool wins over an offered definition of the same name. A name found in neither
// gets a placeholder, so a call to an unknown tool still becomes an invocation that can be
// recorded.
ToolDefinition SessionRuntime::definition_of(const std::string& name) const {
  const auto& tools = agent_.tools();
  if (auto it = tools.find(name); it != tools.end()) return it->second->definition();
  auto offered = std::find_if(offered_.begin(), offered_.end(), [&](const auto& d) { return d.id == name; });
  if (offered != offered_.end()) return *offered;
  return placeholder_definition(name);
}

// Turns the calls in the answer into invocations with fresh ids and journals them together with
// the message. They stay in pending_ until dispatch() takes them.
async::Task<Result<void>> SessionRuntime::record_response(coordinator::TurnAnswer answer) {
  if (!response_id_) co_return Error::coded("missing_response_identity", kMissingResponseIdentity);
  pending_.clear();
  for (auto& call : Message::calls(answer.message.parts)) {
    Invocation invocation;
    invocation.id = uuid::v4();
    invocation.session_id = run_.session_id;
    invocation.run_id = run_.id;
    invocation.response_id = *response_id_;
    invocation.call_id = std::move(call.id);
    invocation.tool = definition_of(call.name);
    invocation.arguments = std::move(call.args);
    invocation.grant_revision = grant_.revision;
    // Computed last because it reads the tool and the arguments set above.
    invocation.fingerprint = invocation_fingerprint(run_, grant_, invocation.tool, invocation.arguments);
    pending_.push_back(std::move(invocation));
  }
  KOVRA_CO_TRY_VOID(co_await agent_.journal()->complete_message(run_.id, *response_id_, answer.message, pending_));
  // Cleared only after the journal accepted the message. If the write fails, the id remains and
  // run_turns() closes the stream.
  response_id_.reset();
  co_return ok();
}

async::Task<Result<void>> SessionRuntime::failed(Error failure) {
  // The event carries the model's diagnostic of the failure; a failure that is not the model's
  // carries null.
  json::Value payload = agent_.model()->failure_diagnostic(failure);
  co_return co_await ports::emit(*agent_.journal(), run_.id, "model.failed", std::move(payload));
}

// The text enters the transcript as a user message of this run, though no user wrote it.
async::Task<Result<void>> SessionRuntime::nudge(std::string_view text) {
  ports::TranscriptEntry entry{run_.session_id, run_.id, Message::from_text("user", std::string(text))};
  KOVRA_CO_TRY_VOID(co_await agent_.journal()->append_transcript(std::move(entry)));
  co_return ok();
}

async::Task<Result<void>> SessionRuntime::output_truncated() { co_return co_await nudge(kTruncatedNudge); }

async::Task<Result<void>> SessionRuntime::empty_response() { co_return co_await nudge(kEmptyNudge); }

async::Task<Result<void>> SessionRuntime::recovery_notice(std::string code) {
  // The code is copied here because the event payload below still needs it.
  ports::RecoveryNotice notice{ports::RecoveryNotice::Code{code}};
  KOVRA_CO_TRY_VOID(co_await agent_.host()->recovery_notice(run_, std::move(notice)));
  json::Object payload;
  payload.emplace("phase", "model");
  payload.emplace("code", std::move(code));
  payload.emplace("status", "retrying");
  payload.emplace("attempt", 1);
  co_return co_await ports::emit(*agent_.journal(), run_.id, "run.recovery", std::move(payload));
}

async::Task<Result<void>> SessionRuntime::finalize_turn(std::uint32_t completed_turns) {
  json::Object payload;
  payload.emplace("turn", completed_turns);
  co_return co_await ports::emit(*agent_.journal(), run_.id, "turn.completed", std::move(payload));
}

// True means the journal recorded the run as completed; false means the run goes on.
async::Task<Result<bool>> SessionRuntime::finish_run() {
  auto& journal = *agent_.journal();
  KOVRA_CO_TRY(const auto pending, co_await journal.pending_inputs(run_.id));
  KOVRA_CO_TRY(const bool follow_up, co_await took_any(journal, pending, run_.id, "follow_up"));
  // Both kinds are taken before either answer is tested, so a follow-up does not leave waiting
  // reports behind.
  KOVRA_CO_TRY(const bool reports, co_await took_any(journal, pending, run_.id, "agent_report"));
  if (follow_up || reports) co_return false;

  std::vector<std::pair<ToolDefinition, bool>> tools;
  std::vector<ToolDefinition> definitions;
  for (const auto& [id, tool] : agent_.tools()) {
    tools.emplace_back(tool->definition(), tool->owns_processes());
    definitions.push_back(tools.back().first);
  }
  // Claimed before the journal can record completion, so conflicting claims already wait when the
  // run counts as finished. If the journal call fails, the claim is released on the way out.
  auto claim = agent_.locks()->claim_end(definitions);
  KOVRA_CO_TRY(auto outcome, co_await journal.complete_or_continue(run_.id, std::move(tools)));
  if (outcome.completed) {
    // The claim outlives this session through the slot: the run's cleanup takes it from there and
    // holds it until the tools have ended or the deadline passes.
    end_claim_->put(std::move(claim));
    co_return true;
  }
  { auto released = std::move(claim); }
  // Inputs may have arrived after the look at the top, so both kinds are taken again. What the
  // takes return is ignored, as the run goes on either way.
  KOVRA_CO_TRY_VOID(co_await journal.take_queued_inputs(run_.id, "follow_up"));
  KOVRA_CO_TRY_VOID(co_await journal.take_queued_inputs(run_.id, "agent_report"));
  co_return false;
}

// Built anew for each use, so a runner starts from the settings, grant and result limit in force
// at that moment.
tool_batch::SessionBatches SessionRuntime::batches() {
  return tool_batch::SessionBatches(agent_, services_, run_, settings_, grant_, control_.cancellation,
                                    result_limit_);
}

async::Task<Result<void>> SessionRuntime::dispatch() {
  // Empties pending_ before the batch starts, so the same invocations cannot be dispatched twice.
  auto invocations = std::exchange(pending_, {});
  co_return co_await tool_batch::run(*this, std::move(invocations));
}

async::Task<Result<bool>> SessionRuntime::before_batch() { co_return co_await batches().before_batch(); }

async::Task<Result<std::vector<Result<tool_batch::Entry>>>> SessionRuntime::execute_batch(
    std::vector<Invocation> batch) {
  auto runner = batches();
  co_return co_await runner.execute_batch(std::move(batch));
}

async::Task<Result<bool>> SessionRuntime::record_result(tool_batch::Entry entry, Invocation invocation) {
  auto runner = batches();
  co_return co_await runner.record_result(std::move(entry), std::move(invocation));
}

tool_batch::Entry SessionRuntime::skipped(const Invocation& invocation) { return batches().skipped(invocation); }

async::Task<Result<bool>> SessionRuntime::resume_pending() {
  // The list that came with the run's opening serves once; later calls read the journal.
  auto opened = std::exchange(opened_unresolved_, std::nullopt);
  if (!opened) {
    KOVRA_CO_TRY(opened, co_await agent_.journal()->unresolved_invocations(run_.session_id));
  }
  auto unresolved = std::move(*opened);
  std::vector<Invocation> kept;
  for (auto& entry : unresolved) {
    // Only planned calls of this run are resumed. A call of this run in another state is not
    // repeated here; if it is still open when the run ends, it is closed with an interrupted
    // result. Calls of other runs in the session are passed over.
    if (entry.invocation.run_id == run_.id && entry.state == "planned") kept.push_back(std::move(entry.invocation));
  }
  if (kept.empty()) co_return false;
  first_look_.reset();  // the calls resumed first may change what waits
  if (agent_.journal()->skills_enabled()) {
    KOVRA_CO_TRY(auto catalog, co_await run_tool_catalog(agent_, services_, run_, settings_, grant_));
    KOVRA_CO_TRY_VOID(agent_.admit_skills(run_, settings_, grant_, catalog));
  }
  // Set last, so a failure while admitting skills leaves nothing queued for dispatch().
  pending_ = std::move(kept);
  co_return true;
}

async::Task<Result<void>> run_turns(Agent agent, DispatchServices services, RunControl control,
                                    std::shared_ptr<EndClaimSlot> end_claim, std::optional<ports::RunOpening> opened) {
  // The caller may have opened the run already; a second opening is then spared.
  if (!opened) {
    KOVRA_CO_TRY(opened, co_await agent.journal()->open_run(control.run_id));
  }
  auto opening = std::move(*opened);
  if (opening.run.status != "running") co_return Error::coded("run_not_active", kRunNotActive);
  KOVRA_CO_TRY_VOID(co_await agent.model()->reset());
  // Copied out first, because control is moved into the session on the next line.
  auto cancellation = control.cancellation;
  SessionRuntime session(agent, std::move(services), std::move(opening.run), std::move(control), std::move(end_claim));
  session.opened(std::move(opening.unresolved), std::move(opening.pending));
  // A failure is kept in answer rather than returned at once, so the projection and an open stream
  // are dealt with on that path too.
  auto answer = co_await coordinator::run(session, std::move(cancellation));
  if (auto left = session.take_projection()) agent.projections()->keep(std::move(*left));
  if (auto open = session.take_response_id()) {
    // An answer the loop never journaled: its stream is closed rather than left open.
    KOVRA_CO_TRY_VOID(co_await agent.journal()->close_model_stream(std::move(*open)));
  }
  co_return answer;
}

}  // namespace kovra::agent_core::engine
