// The invocation journal of delegated calls: admission, the one dispatch, the one result, the
// step rows with their progress events, approvals, and the reads that look back at recorded calls.

#include "kovra/runtime/device_tools/device_journal.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/activity_words.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_common/tool_results.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::device_tools {

namespace rows = store::device_invocations;
using agent_core::ToolResult;
using agent_core::invocation::JournalUnavailable;
using agent_core::invocation::RejectedBeforeDispatch;
using Steps = std::vector<agent_core::ports::StepRecord>;

inline constexpr std::string_view kProgressEvent = "device.tool.progress";
inline constexpr std::string_view kApprovalEvent = "device.approval.required";

// ---- binding and scope ----

Binding Binding::of(const DeviceToolsProfile& profile) {
  return {profile.actor, profile.host, profile.generation, profile.grant.revision};
}

bool Binding::matches(const DeviceToolsProfile& profile) const {
  return actor == profile.actor && host == profile.host && generation == profile.generation &&
         grant_revision == profile.grant.revision;
}

std::optional<DeviceCapability> capability_of(std::string_view tool_id) {
  if (tool_id == "browser_action" || tool_id == "browser_observe") return DeviceCapability::browser;
  if (tool_id == "desktop_action" || tool_id == "desktop_observe") return DeviceCapability::computer;
  return std::nullopt;
}

Result<void> check_scope(DeviceToolsState& state, const Binding& binding,
                         const async::CancellationToken& cancellation) {
  if (cancellation.is_cancelled()) return Error::coded(journal_code::kCancelled);
  std::lock_guard lock(state.profile_lock);
  if (!state.profile || !binding.matches(*state.profile)) return Error::coded(journal_code::kScopeChanged);
  return ok();
}

// ---- the dispatched call ----

namespace {

// What the journal knows of the dispatched call beyond the state's slot (which names only its id,
// tool and token): kept per state, under the slot's lock, and valid only while the slot names the
// same invocation, so a run that empties the slot empties this with it.
struct DispatchFacts {
  std::mutex lock;
  std::map<const DeviceToolsState*, ActiveDispatch> by_state;
};

DispatchFacts& dispatch_facts() {
  static DispatchFacts facts;
  return facts;
}

void store_dispatch(DeviceToolsState& state, ActiveDispatch dispatch) {
  std::lock_guard slot(state.dispatched_lock);
  state.dispatched = DispatchedCall{dispatch.invocation_id, dispatch.tool, dispatch.cancellation};
  auto& facts = dispatch_facts();
  std::lock_guard held(facts.lock);
  facts.by_state.insert_or_assign(&state, std::move(dispatch));
}

// The dispatched call when it is `invocation_id`; the caller holds the slot's lock.
std::optional<ActiveDispatch> dispatched_call(DeviceToolsState& state, std::string_view invocation_id) {
  if (!state.dispatched || state.dispatched->invocation_id != invocation_id) return std::nullopt;
  auto& facts = dispatch_facts();
  std::lock_guard held(facts.lock);
  const auto found = facts.by_state.find(&state);
  if (found == facts.by_state.end() || found->second.invocation_id != invocation_id) return std::nullopt;
  return found->second;
}

std::uint64_t changes_of(DeviceCapability capability, std::uint64_t browser_changes, std::uint64_t computer_changes) {
  return capability == DeviceCapability::browser ? browser_changes : computer_changes;
}

std::optional<std::uint64_t> action_count(const json::Value& arguments) {
  const auto* actions = json::member(arguments, "actions");
  if (actions == nullptr || !actions->is_array()) return std::nullopt;
  return actions->as_array().size();
}

}  // namespace

Result<void> check_capability(DeviceToolsState& state, std::uint64_t browser_changes, std::uint64_t computer_changes,
                              std::string_view invocation_id) {
  std::lock_guard slot(state.dispatched_lock);
  const auto dispatch = dispatched_call(state, invocation_id);
  if (!dispatch) return JournalUnavailable::error();
  KOVRA_TRY_VOID(check_scope(state, dispatch->binding, dispatch->cancellation));
  if (changes_of(dispatch->capability, browser_changes, computer_changes) != dispatch->capability_stamp) {
    return RejectedBeforeDispatch{std::string(journal_code::kCapabilityChanged),
                                  "Device capability changed before dispatch.", nullptr}
        .error();
  }
  return ok();
}

Result<json::Object> step_progress_data(DeviceToolsState& state, std::string_view invocation_id, std::uint64_t index,
                                        std::string_view phase) {
  std::lock_guard slot(state.dispatched_lock);
  const auto dispatch = dispatched_call(state, invocation_id);
  if (!dispatch) return JournalUnavailable::error();
  const std::uint64_t step = index + 1;
  std::string message = "Đang thao tác trên thiết bị · " + std::to_string(step);
  if (dispatch->total) message += "/" + std::to_string(*dispatch->total);
  json::Object data;
  data.emplace("invocation_id", invocation_id);
  data.emplace("tool", dispatch->tool);
  data.emplace("step", step);
  data.emplace("total", dispatch->total ? json::Value(*dispatch->total) : json::Value(nullptr));
  data.emplace("phase", phase);
  data.emplace("activity", json::Object{{"kind", "use_device"}, {"phase", "running"}, {"params", json::Object{}}});
  data.emplace("message", message);
  return data;
}

// ---- results ----

ToolResult unknown_outcome_result() {
  ToolResult result;
  result.outcome = agent_core::Outcome::uncertain;
  result.data = json::Object{{"code", journal_code::kOutcomeNeedsReconciliation}};
  result.evidence = nullptr;
  return result;
}

std::optional<ToolResult> setup_failure_result(const Error& error) {
  if (!rpc::is_observation_failure(error)) return std::nullopt;
  const auto text = [&](std::string_view key) -> json::Value {
    const auto* value = error.params->if_contains(key);
    return value != nullptr ? *value : json::Value("");
  };
  ToolResult result;
  result.outcome = agent_core::Outcome::rejected;
  result.data = json::Object{{"code", error.code},  {"source", text("source")}, {"title", text("title")},
                             {"message", error.message}, {"detail", text("detail")}, {"executed", false},
                             {"stage", "native_setup"}};
  result.evidence = nullptr;
  return result;
}

namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

template <class F>
auto job(const Services& services, store::JobKind kind, F work) {
  return store::run_job(services::store_jobs(*services), kind, std::move(work));
}

// The step rows in the journal port's record form.
agent_core::ports::StepRecord step_of(const json::Object& record) {
  agent_core::ports::StepRecord step;
  step.index = record.at("index").to_number<std::uint64_t>();
  step.step_id = std::string(record.at("step_id").as_string());
  step.action = record.at("action");
  step.state = std::string(record.at("state").as_string());
  if (const auto& receipt = record.at("receipt"); !receipt.is_null()) step.receipt = receipt;
  return step;
}

Result<Steps> step_records(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto records, store::steps::read(db, invocation_id));
  Steps steps;
  steps.reserve(records.size());
  for (const auto& record : records) steps.push_back(step_of(record.as_object()));
  return steps;
}

// The steps as the evidence a result folds in, as the engine's own replay reads them.
Result<std::vector<json::Value>> step_evidence(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto steps, step_records(db, invocation_id));
  std::vector<json::Value> evidence;
  evidence.reserve(steps.size());
  for (const auto& step : steps) evidence.push_back(step.to_value());
  return evidence;
}

}  // namespace

Result<ToolResult> replayed_result(sqlite::Database& db, const std::optional<std::string>& stored,
                            std::string_view invocation_id, const json::Value& arguments) {
  ToolResult result = unknown_outcome_result();
  if (stored) {
    KOVRA_TRY(result, ToolResult::from_json(*stored));
  }
  KOVRA_TRY(auto evidence, step_evidence(db, invocation_id));
  return agent_core::invocation::with_step_receipts(std::move(result), evidence, arguments);
}

namespace {

bool is_native_setup_rejection(const ToolResult& result) {
  if (result.outcome != agent_core::Outcome::rejected) return false;
  const auto* stage = json::member(result.data, "stage");
  return stage != nullptr && stage->is_string() && stage->get_string() == "native_setup";
}

bool is_desktop_payload(const json::Value& payload) {
  const auto* tool = json::member(payload, "tool");
  const auto* id = tool != nullptr ? json::member(*tool, "id") : nullptr;
  if (id == nullptr || !id->is_string()) return false;
  return id->get_string() == "desktop_action" || id->get_string() == "desktop_observe";
}

}  // namespace

async::Task<Result<std::optional<json::Value>>> recorded_result(Services services,
                                                                std::shared_ptr<DeviceToolsState> state,
                                                                host_contract::DeviceScope scope) {
  using Answer = std::optional<json::Value>;
  if (!uuid::reads_as_uuid(scope.id)) {
    co_return Error::coded(journal_code::kInvalidInvocation, journal_code::kInvalidInvocationText);
  }
  auto work = [state, scope = std::move(scope)](store::Store::Locked& store) -> Result<Answer> {
    std::optional<DeviceToolsProfile> profile;
    {
      std::lock_guard lock(state->profile_lock);
      profile = state->profile;
    }
    if (!profile) return Error::coded(journal_code::kNotEnabled);
    if (profile->generation == 0 || profile->host != scope.host_id || profile->generation != scope.generation ||
        profile->grant.revision != scope.grant_revision) {
      return Error::coded(journal_code::kScopeChanged);
    }
    auto& db = store.connection();
    KOVRA_TRY(auto row, rows::find_scoped(db, scope.id, profile->actor, scope.fingerprint));
    if (!row || !row->result) return Answer();
    KOVRA_TRY(auto invocation, json::read_text<agent_types::Invocation>(row->payload));
    if (invocation.grant_revision != profile->grant.revision) return Error::coded(journal_code::kScopeChanged);
    KOVRA_TRY(auto result, replayed_result(db, row->result, scope.id, invocation.arguments));
    agent_core::invocation::normalize(result, invocation.tool.id);
    return Answer(result.to_value());
  };
  auto awaited = job(services, store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

async::Task<Result<std::optional<ToolResult>>> native_setup_failure(Services services, std::string actor,
                                                                    std::string owner) {
  using Answer = std::optional<ToolResult>;
  auto work = [actor = std::move(actor), owner = std::move(owner)](store::Store::Locked& store) -> Result<Answer> {
    Answer found;
    auto visit = [&](std::string_view text) -> Result<bool> {
      KOVRA_TRY(auto result, ToolResult::from_json(text));
      if (!is_native_setup_rejection(result)) return false;
      found = std::move(result);
      return true;
    };
    KOVRA_TRY_VOID(rows::visit_finished_results(store.connection(), actor, owner, visit));
    return found;
  };
  auto awaited = job(services, store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

async::Task<Result<bool>> used_desktop_tools(Services services, std::string actor, std::string owner) {
  auto work = [actor = std::move(actor), owner = std::move(owner)](store::Store::Locked& store) -> Result<bool> {
    bool used = false;
    auto visit = [&](std::string_view text) -> Result<bool> {
      KOVRA_TRY(auto payload, json::parse(text));
      used = is_desktop_payload(payload);
      return used;
    };
    KOVRA_TRY_VOID(rows::visit_payloads(store.connection(), actor, owner, visit));
    return used;
  };
  auto awaited = job(services, store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

Result<void> settle_interrupted(store::Store::Locked& store) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  KOVRA_TRY(const auto open, rows::unfinished(db));
  for (const auto& row : open) {
    ToolResult result = unknown_outcome_result();
    if (row.state != rows::kDispatching) {
      KOVRA_TRY(const auto invocation, json::read_text<agent_types::Invocation>(row.payload));
      result = agent_core::invocation::interrupted(false, invocation.tool.effect);
    }
    KOVRA_TRY(const bool stored, rows::record_result(db, row.id, row.fingerprint, result.to_json()));
    if (!stored) continue;
    KOVRA_TRY_VOID(store::holds::settle_with_processes(db, row.id, agent_core::name(result.outcome), result.data));
  }
  return tx.commit();
}

// ---- DeviceJournal ----

DeviceJournal::DeviceJournal(Services services, std::shared_ptr<DeviceToolsState> state, Binding binding,
                             agent_types::activity::Activity activity, async::CancellationToken cancellation)
    : services_(std::move(services)),
      state_(std::move(state)),
      binding_(std::move(binding)),
      activity_(std::move(activity)),
      cancellation_(std::move(cancellation)) {}

async::Task<Result<std::optional<ToolResult>>> DeviceJournal::admit(agent_types::Invocation invocation) {
  using Answer = std::optional<ToolResult>;
  KOVRA_CO_TRY_VOID(check_scope(*state_, binding_, cancellation_));
  auto work = [actor = binding_.actor,
               invocation = std::move(invocation)](store::Store::Locked& store) -> Result<Answer> {
    auto& db = store.connection();
    KOVRA_TRY(auto row, rows::find(db, invocation.id));
    if (row) {
      if (row->fingerprint != invocation.fingerprint || row->actor != actor) {
        return Error::coded(journal_code::kConflict);
      }
      KOVRA_TRY(auto result, replayed_result(db, row->result, invocation.id, invocation.arguments));
      return Answer(std::move(result));
    }
    KOVRA_TRY_VOID(rows::insert_accepted(db, {invocation.id, invocation.fingerprint, actor, invocation.run_id,
                                              json::to_string(invocation.to_value()), store::now_rfc3339()}));
    return Answer();
  };
  auto awaited = job(services_, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(awaited);
}

namespace {

// The data of a call's "executing" and "finished" events.
json::Object call_progress(const agent_types::Invocation& invocation, std::string_view phase) {
  json::Object data;
  data.emplace("invocation_id", invocation.id);
  data.emplace("tool", invocation.tool.id);
  data.emplace("phase", phase);
  return data;
}

json::Value argument_or_null(const json::Value& arguments, std::string_view name) {
  const auto* value = json::member(arguments, name);
  return value != nullptr ? *value : json::Value(nullptr);
}

}  // namespace

async::Task<Result<void>> DeviceJournal::dispatch(agent_types::Invocation invocation) {
  struct Dispatched {
    std::optional<ActiveDispatch> active;
  };
  auto work = [state = state_, binding = binding_, token = cancellation_,
               invocation](store::Store::Locked& store) -> Result<Dispatched> {
    if (auto scoped = check_scope(*state, binding, token); !scoped) {
      const auto code = token.is_cancelled() ? journal_code::kCancelledBeforeDispatch : journal_code::kToolScopeChanged;
      return RejectedBeforeDispatch{std::string(code), std::string(journal_code::kLostScope), nullptr}.error();
    }
    Dispatched out;
    if (const auto capability = capability_of(invocation.tool.id)) {
      const auto& connection = store.state();
      const bool enabled = *capability == DeviceCapability::browser ? connection.capabilities.browser
                                                                     : connection.capabilities.computer;
      if (!enabled) {
        return RejectedBeforeDispatch{std::string(journal_code::kCapabilityDisabled),
                                      "This capability is disabled in Settings.", nullptr}
            .error();
      }
      out.active = ActiveDispatch{action_count(invocation.arguments),
                                  invocation.id,
                                  invocation.run_id,
                                  invocation.tool.id,
                                  binding,
                                  changes_of(*capability, connection.browser_changes, connection.computer_changes),
                                  *capability,
                                  token};
    }
    auto& db = store.connection();
    KOVRA_TRY(auto refusal, store::holds::acquire_desktop(db, invocation.id, invocation.run_id, invocation.tool));
    if (refusal) return refusal->error();
    KOVRA_TRY(const bool moved, rows::mark_dispatching(db, invocation.id, invocation.fingerprint));
    if (!moved) return Error::coded(journal_code::kAlreadyDispatched);
    return out;
  };
  auto awaited = job(services_, store::JobKind::transaction, std::move(work));
  KOVRA_CO_TRY(auto dispatched, co_await std::move(awaited));
  if (dispatched.active) store_dispatch(*state_, std::move(*dispatched.active));
  json::Object data = call_progress(invocation, "executing");
  data.emplace("activity", activity_.to_value());
  data.emplace("message", store::activity_words::sentence(activity_));
  data.emplace("command", argument_or_null(invocation.arguments, "command"));
  data.emplace("path", argument_or_null(invocation.arguments, "path"));
  auto publishing = store::publish_event(services::store_jobs(*services_), std::string(kProgressEvent), std::string(),
                                invocation.run_id, json::Value(std::move(data)));
  co_await std::move(publishing);
  co_return ok();
}

async::Task<Result<void>> DeviceJournal::finish(agent_types::Invocation invocation, ToolResult result) {
  const std::string outcome(agent_core::name(result.outcome));
  auto work = [invocation, result = std::move(result)](store::Store::Locked& store) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY(const bool stored, rows::record_result(db, invocation.id, invocation.fingerprint, result.to_json()));
    if (!stored) return Error::coded(journal_code::kReceiptRecorded);
    return store::holds::settle_with_processes(db, invocation.id, agent_core::name(result.outcome), result.data);
  };
  auto awaited = job(services_, store::JobKind::transaction, std::move(work));
  KOVRA_CO_TRY_VOID(co_await std::move(awaited));
  json::Object data = call_progress(invocation, "finished");
  data.emplace("outcome", outcome);
  data.emplace("message", std::string(kResultReceivedText) + invocation.tool.id);
  auto publishing = store::publish_event(services::store_jobs(*services_), std::string(kProgressEvent), std::string(),
                                invocation.run_id, json::Value(std::move(data)));
  co_await std::move(publishing);
  co_return ok();
}

namespace {

// The command a given-up call's own answer says it left running: its process id.
std::optional<std::string> running_command(const ToolResult& own) {
  if (own.outcome != agent_core::Outcome::pending) return std::nullopt;
  const auto* record = own.data.if_object();
  const auto* id = record != nullptr ? record->if_contains("id") : nullptr;
  const auto* status = record != nullptr ? record->if_contains("status") : nullptr;
  if (id == nullptr || !id->is_string() || status == nullptr || *status != "running") {
    return std::nullopt;
  }
  return std::string(id->as_string());
}

}  // namespace

async::Task<Result<void>> DeviceJournal::settle_abandoned(agent_types::Invocation invocation, ToolResult own) {
  // The cloud run was told its cancel is unconfirmed, and the command runs on: what the call holds
  // stays until the command's end is stored, and that end settles it as the command's own answer
  // would have. An end left unconfirmed keeps it for the next start.
  if (const auto command = running_command(own); command && services_->processes) {
    auto ending = services_->processes->ended(*command);
    auto ended = co_await std::move(ending);
    if (!ended) co_return ok();
    own.outcome = tools_common::result::receipt_outcome(*ended, true);
    own.data = std::move(*ended);
  }
  auto work = [id = std::move(invocation.id), own = std::move(own)](store::Store::Locked& store) -> Result<void> {
    return store::holds::settle_with_processes(store.connection(), id, agent_core::name(own.outcome), own.data);
  };
  auto awaited = job(services_, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(awaited);
}

namespace {

// The step's intent under the database lock, after the dispatched call's capability check when
// `checked`.
agent_core::ports::Task<Result<void>> begin_step_row(Services services, std::shared_ptr<DeviceToolsState> state,
                                                     bool checked, std::string invocation_id, std::uint64_t index,
                                                     json::Value action) {
  auto work = [state, checked, invocation_id = std::move(invocation_id), index,
               action = std::move(action)](store::Store::Locked& store) -> Result<void> {
    if (checked) {
      const auto& connection = store.state();
      KOVRA_TRY_VOID(
          check_capability(*state, connection.browser_changes, connection.computer_changes, invocation_id));
    }
    return store::steps::begin(store.connection(), invocation_id, index, action);
  };
  auto awaited = job(services, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(awaited);
}

agent_core::ports::Task<Result<void>> finish_step_row(Services services, std::string invocation_id,
                                                      std::uint64_t index, json::Value receipt) {
  auto work = [invocation_id = std::move(invocation_id), index,
               receipt = std::move(receipt)](store::Store::Locked& store) -> Result<void> {
    return store::steps::finish(store.connection(), invocation_id, index, receipt);
  };
  auto awaited = job(services, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(awaited);
}

agent_core::ports::Task<Result<Steps>> read_step_rows(Services services, std::string invocation_id) {
  auto work = [invocation_id = std::move(invocation_id)](store::Store::Locked& store) -> Result<Steps> {
    return step_records(store.connection(), invocation_id);
  };
  auto awaited = job(services, store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

// Stores the step's progress event; its line leaves once the event's row committed.
agent_core::ports::Task<Result<void>> publish_step_progress(Services services, std::shared_ptr<DeviceToolsState> state,
                                                            std::string invocation_id, std::uint64_t index,
                                                            std::string phase) {
  auto work = [state, invocation_id = std::move(invocation_id), index,
               phase = std::move(phase)](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    KOVRA_TRY(auto data, step_progress_data(*state, invocation_id, index, phase));
    std::string run_id;
    {
      std::lock_guard slot(state->dispatched_lock);
      if (auto dispatch = dispatched_call(*state, invocation_id)) run_id = dispatch->run_id;
    }
    KOVRA_TRY_VOID(feed.publish(store, kProgressEvent, "", run_id, json::Value(std::move(data))));
    return ok();
  };
  auto awaited = job(services, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(awaited);
}

std::string_view receipt_phase(const json::Value& receipt) {
  const auto* result = json::member(receipt, "result");
  const auto* verified = result != nullptr ? json::member(*result, "verified") : nullptr;
  return verified != nullptr && verified->is_bool() && verified->get_bool() ? "verified" : "reported";
}

}  // namespace

agent_core::ports::Task<Result<void>> DeviceJournal::ready() { co_return ok(); }

agent_core::ports::Task<Result<void>> DeviceJournal::begin_step(std::string invocation_id, std::uint64_t index,
                                                                json::Value action) {
  return begin_step_row(services_, state_, true, std::move(invocation_id), index, std::move(action));
}

agent_core::ports::Task<Result<void>> DeviceJournal::finish_step(std::string invocation_id, std::uint64_t index,
                                                                 json::Value receipt) {
  return finish_step_row(services_, std::move(invocation_id), index, std::move(receipt));
}

agent_core::ports::Task<Result<Steps>> DeviceJournal::read_steps(std::string invocation_id) {
  return read_step_rows(services_, std::move(invocation_id));
}

// ---- DeviceStepJournal ----

DeviceStepJournal::DeviceStepJournal(Services services, std::shared_ptr<DeviceToolsState> state)
    : services_(std::move(services)), state_(std::move(state)) {}

agent_core::ports::Task<Result<void>> DeviceStepJournal::ready() {
  // `ready` names no invocation: the check is of the call the slot holds.
  std::string invocation_id;
  {
    std::lock_guard slot(state_->dispatched_lock);
    if (state_->dispatched) invocation_id = state_->dispatched->invocation_id;
  }
  auto work = [state = state_, invocation_id](store::Store::Locked& store) -> Result<void> {
    const auto& connection = store.state();
    return check_capability(*state, connection.browser_changes, connection.computer_changes, invocation_id);
  };
  auto awaited = job(services_, store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

agent_core::ports::Task<Result<void>> DeviceStepJournal::begin_step(std::string invocation_id, std::uint64_t index,
                                                                    json::Value action) {
  auto awaited = begin_step_row(services_, state_, true, invocation_id, index, std::move(action));
  KOVRA_CO_TRY_VOID(co_await std::move(awaited));
  // The step is not carried out unless its progress is on record.
  auto reporting = publish_step_progress(services_, state_, std::move(invocation_id), index, "executing");
  co_return co_await std::move(reporting);
}

agent_core::ports::Task<Result<void>> DeviceStepJournal::finish_step(std::string invocation_id, std::uint64_t index,
                                                                     json::Value receipt) {
  const std::string phase(receipt_phase(receipt));
  auto awaited = finish_step_row(services_, invocation_id, index, std::move(receipt));
  KOVRA_CO_TRY_VOID(co_await std::move(awaited));
  // The receipt is recorded: a progress event that cannot be stored must not turn the finished
  // step into a failed one.
  auto reporting = publish_step_progress(services_, state_, invocation_id, index, phase);
  auto progress = co_await std::move(reporting);
  if (!progress) {
    logging::event(logging::Level::warn, json::Object{{"event", "device_step_progress_not_recorded"},
                                                      {"invocation_id", invocation_id},
                                                      {"step", index + 1},
                                                      {"code", progress.error().code}});
  }
  co_return ok();
}

agent_core::ports::Task<Result<Steps>> DeviceStepJournal::read_steps(std::string invocation_id) {
  return read_step_rows(services_, std::move(invocation_id));
}

// ---- DeviceApprover ----

DeviceApprover::DeviceApprover(Services services, std::shared_ptr<DeviceToolsState> state, Binding binding)
    : services_(std::move(services)), state_(std::move(state)), binding_(std::move(binding)) {}

namespace {

bool approves(std::optional<services::ApprovalAnswer> answer) {
  if (!answer) return false;
  return *answer == services::ApprovalAnswer::approved_once || *answer == services::ApprovalAnswer::approved_for_task ||
         *answer == services::ApprovalAnswer::approved_always;
}

// The waiter of `invocation_id` replaces (and closes) an earlier one of that id.
void add_waiter(DeviceToolsState& state, const std::string& invocation_id, std::shared_ptr<services::AnswerSlot> slot) {
  std::shared_ptr<services::AnswerSlot> replaced;
  {
    std::lock_guard lock(state.approvals_lock);
    auto& entry = state.approvals[invocation_id];
    replaced = std::exchange(entry, std::move(slot));
  }
  if (replaced) replaced->close();
}

void remove_waiter(DeviceToolsState& state, const std::string& invocation_id,
                   const std::shared_ptr<services::AnswerSlot>& slot) {
  std::lock_guard lock(state.approvals_lock);
  const auto found = state.approvals.find(invocation_id);
  if (found != state.approvals.end() && found->second == slot) state.approvals.erase(found);
}

// The question's coroutine takes what it reads as its own parameters: once the call's token ends
// the wait, the question is left to finish on its own task, after the call may have let the
// approver go.
async::Task<Result<bool>> ask_for_approval(std::shared_ptr<services::RuntimeServices> runtime_services,
                                           std::shared_ptr<DeviceToolsState> state, Binding binding,
                                           agent_types::Invocation invocation, std::string reason,
                                           async::CancellationToken cancellation) {
  KOVRA_CO_TRY_VOID(check_scope(*state, binding, cancellation));
  auto slot = std::make_shared<services::AnswerSlot>();
  add_waiter(*state, invocation.id, slot);
  json::Object data;
  data.emplace("invocation_id", invocation.id);
  data.emplace("fingerprint", invocation.fingerprint);
  data.emplace("grant_revision", invocation.grant_revision);
  data.emplace("action", json::Object{{"tool", invocation.tool.id}, {"arguments", invocation.arguments}});
  data.emplace("reason", reason);
  auto publishing = store::publish_event(services::store_jobs(*runtime_services), std::string(kApprovalEvent),
                                         std::string(), invocation.run_id, json::Value(std::move(data)));
  co_await std::move(publishing);
  const auto answer = co_await slot->wait(cancellation);
  remove_waiter(*state, invocation.id, slot);
  KOVRA_CO_TRY_VOID(check_scope(*state, binding, cancellation));
  co_return approves(answer);
}

}  // namespace

async::Task<Result<bool>> DeviceApprover::request_approval(agent_types::Invocation invocation, std::string reason,
                                                           async::CancellationToken cancellation) {
  return ask_for_approval(services_, state_, binding_, std::move(invocation), std::move(reason),
                          std::move(cancellation));
}

}  // namespace kovra::runtime::device_tools
