// The model port: client cache, effective settings, hosted snapshot, attempts and usage.

#include "kovra/runtime/model_port/model_port.hpp"

#include <algorithm>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/attempts.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/reasoning.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/model_port/activity_sink.hpp"
#include "kovra/runtime/model_port/effective_settings.hpp"
#include "kovra/runtime/model_port/hosted_snapshot.hpp"
#include "kovra/runtime/model_port/resume_reconciliation.hpp"
#include "kovra/runtime/model_port/usage_report.hpp"
#include "kovra/runtime/store/event_publisher.hpp"

namespace kovra::runtime::model_port {

namespace {

using agent_core::ports::ModelResponse;
using agent_types::settings::Settings;

// Gives the state lock's permit back on every path out of the locked part of a call.
class Held {
 public:
  // Takes no permit itself: build it only after waiting on the lock has returned, or the
  // destructor would give back a permit nobody took. Copying is deleted for the same reason, as
  // each copy would give one back.
  explicit Held(const async::Notify& lock) : lock_(lock) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { lock_.notify(); }

 private:
  const async::Notify& lock_;
};

// Rounds down to whole milliseconds and never goes below zero: 1999 microseconds give 1, and a
// span of -5 ms gives 0.
std::int64_t whole_ms(async::Duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Awaits one of the port's coroutines with the port held: the engine may drop its port while a
// call it started has not run yet, and the call outlives every await of its own.
template <class T>
async::Task<T> held_by([[maybe_unused]] std::shared_ptr<ModelPort> port, async::Task<T> work) {
  co_return co_await std::move(work);
}

// The type of the port's answer when the run's token stopped the call.
inline constexpr std::string_view kCallStopped = "ModelCallStopped";

}  // namespace

// What the locked part of a call hands to the unlocked part. The snapshot is shared, so a reset or
// a newer snapshot in state_ does not disturb a call already using this one.
struct ModelPort::Prepared {
  Settings settings;
  std::shared_ptr<const agent_model::hosted::ExecutionSnapshot> snapshot;
};

// Ports are made as shared objects because reset and call use shared_from_this, which needs a
// shared owner.
std::shared_ptr<ModelPort> ModelPort::create(PortServices services, std::string conversation_id, std::string run_id,
                                             std::optional<std::string> resume_run_id) {
  return std::make_shared<ModelPort>(Token{}, std::move(services), std::move(conversation_id), std::move(run_id),
                                     std::move(resume_run_id));
}

ModelPort::ModelPort(Token, PortServices services, std::string conversation_id, std::string run_id,
                     std::optional<std::string> resume_run_id)
    : services_(std::move(services)),
      conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)),
      resume_run_id_(std::move(resume_run_id)) {
  state_lock_.notify();  // the one permit: the lock starts free
}

// The order matters: a provider's own record wins, then a stop, which answers JSON null, and what
// is left is described by the generic reader. The stop is recognised by the type that answer gives
// it.
json::Value ModelPort::failure_diagnostic(const Error& failure) const {
  if (auto model = agent_model::failure::model_failure_view(failure)) return model->diagnostic;
  if (agent_core::failure::is(failure, kCallStopped)) return nullptr;
  // A call that failed on this side (its event sink, the store behind the stream's activity) still
  // says how it failed, as the model layer reads any failure without a provider's record.
  return agent_model::failure::failure_diagnostic(failure);
}

Settings ModelPort::summary_settings(Settings settings) {
  return agent_model::reasoning::summary_settings(std::move(settings));
}

async::Task<Result<void>> ModelPort::reset() { return held_by(shared_from_this(), forget_snapshot()); }

// Waits for a preparation in progress, but not for a running model call, since answer gives the
// lock back before it starts one. The client and the automatic search flag stay, so the next call
// only has to build a new snapshot.
async::Task<Result<void>> ModelPort::forget_snapshot() {
  co_await state_lock_.wait();
  const Held held(state_lock_);
  state_.snapshot.reset();
  co_return ok();
}

// Title mode rules out search whatever the store's capabilities say.
bool ModelPort::web_search_allowed() const {
  if (title_mode_.load()) return false;
  return services_.jobs->store->capabilities().web_search;
}

// Reading and clearing happen under one lock, so a single caller gets the id and later ones get
// none.
std::optional<std::string> ModelPort::take_resume_run_id() {
  std::lock_guard guard(resume_lock_);
  return std::exchange(resume_run_id_, std::nullopt);
}

// Other providers get a client from their stored key. The managed one gets a client from the
// session's token, aimed at the upstream that the session maps the model to.
Result<agent_model::provider::Client> ModelPort::build_client(const Settings& requested) const {
  if (requested.provider != kManagedProvider) {
    auto key = services_.credentials->api_key(requested.provider);
    if (!key) return Error::coded(failures::kCredentialRevoked);
    return services_.credentials->make_client(requested.provider, std::move(*key));
  }
  // The managed service's key entry is a placeholder stored with the session: only its presence counts.
  if (!services_.credentials->api_key(requested.provider)) return Error::coded(failures::kCredentialRevoked);
  auto session = services_.credentials->managed_session();
  if (!session) return failures::user_error(failures::kAccountReconnect);
  KOVRA_TRY(const auto upstream, managed_upstream(session, requested.model));
  // No separator is put before "providers/", so the session's endpoint must end in a slash: a base
  // ending in "/v1/" with upstream "x" becomes "/v1/providers/x/".
  return agent_model::provider::client_for(session->token.clone(), session->endpoint + "providers/" + upstream + "/");
}

// Reuses the client while provider, model and credential revision are all unchanged. Call it with
// the state lock held, since it reads and replaces state_.
Result<void> ModelPort::ensure_client(const Settings& requested) {
  // Read before the client is built: if the credentials change during the build, the older number
  // is stored and the next call builds again.
  const std::uint64_t revision = services_.credentials->revision();
  auto key = std::make_pair(requested.provider, requested.model);
  if (state_.client && state_.credential_revision == revision && state_.client_key == key) return ok();
  // A failed build returns here with state_ untouched, so the next call that still differs tries
  // again.
  KOVRA_TRY(auto client, build_client(requested));
  state_.client = std::move(client);
  state_.credential_revision = revision;
  state_.client_key = std::move(key);
  // The snapshot holds the target and credentials of the old client, and the search flag was
  // worked out for the old model, so neither may outlive it.
  state_.snapshot.reset();
  state_.auto_web_search = false;
  return ok();
}

// Runs with the state lock held by answer, across its awaits too, so two calls cannot both build a
// snapshot or interleave their changes to state_.
async::Task<Result<ModelPort::Prepared>> ModelPort::prepare(Settings requested, async::CancellationToken token) {
  KOVRA_CO_TRY_VOID(ensure_client(requested));
  const bool managed = requested.provider == kManagedProvider;
  // Copied now because requested is moved into effective_settings, while the resume step needs the
  // model as the caller named it.
  std::string requested_model = requested.model;
  std::optional<services::ManagedSession> session;
  if (managed) session = services_.credentials->managed_session();
  const bool allowed = web_search_allowed();
  const EffectiveInputs inputs{title_mode_.load(), allowed, &session};
  // effective_settings changes the flag through a reference; working on a copy keeps state_ as it
  // was when that step fails.
  bool auto_web_search = state_.auto_web_search;
  KOVRA_CO_TRY(auto effective, effective_settings(std::move(requested), inputs, auto_web_search));
  state_.auto_web_search = auto_web_search;
  // The short path: matching settings skip the catalog refresh, the snapshot event and the resume
  // step.
  if (state_.snapshot && state_.snapshot->matches(effective)) co_return Prepared{std::move(effective), state_.snapshot};

  SnapshotInputs snapshot_inputs{*state_.client, std::move(effective), managed, allowed, state_.auto_web_search};
  KOVRA_CO_TRY(auto prepared, co_await prepare_snapshot(std::move(snapshot_inputs), token));
  state_.auto_web_search = prepared.auto_web_search;
  if (!title_mode_.load()) {
    json::Object data;
    data.emplace("capability_revision", prepared.snapshot.capability.revision);
    data.emplace("web_search", prepared.settings.web_search.has_value());
    data.emplace("cache_hit", false);
    // The request need not wait for the snapshot's commit: it joins the run's next one.
    auto published = store::publish_event(services_.jobs, "model.snapshot", conversation_id_, run_id_,
                                          json::Value(std::move(data)), store::JobKind::deferred);
    // The outcome is dropped on purpose of the flow here: an event that cannot be published does
    // not stop the model call.
    co_await std::move(published);
  }
  // The interrupted run's unfinished managed operation is settled only once, by the first admission.
  if (auto resume = take_resume_run_id(); resume && managed) {
    // The session and the model move away here, their last use in this method. An error from the
    // settlement ends the preparation before the new snapshot is stored.
    ResumeInputs resume_inputs{services_.jobs, conversation_id_, std::move(*resume), std::move(requested_model),
                               std::move(session), prepared.snapshot.target()};
    KOVRA_CO_TRY_VOID(co_await reconcile_resumed_run(std::move(resume_inputs), token));
  }
  // Stored only once each earlier step has succeeded; until then state_ keeps the previous
  // snapshot.
  state_.snapshot = std::make_shared<const agent_model::hosted::ExecutionSnapshot>(std::move(prepared.snapshot));
  co_return Prepared{std::move(prepared.settings), state_.snapshot};
}

async::Task<Result<ModelResponse>> ModelPort::call(std::string operation_id, agent_core::ports::ModelRequest request,
                                                   agent_core::ports::ModelEventSink sink,
                                                   async::CancellationToken cancellation) {
  // The coroutine gets its arguments by value, so nothing of the caller's has to live on while it
  // runs. It holds only a plain pointer to the port, which is why held_by must wrap it.
  auto answering = answer(std::move(operation_id), std::move(request), std::move(sink), std::move(cancellation));
  return held_by(shared_from_this(), std::move(answering));
}

async::Task<Result<ModelResponse>> ModelPort::answer(std::string operation_id, agent_core::ports::ModelRequest request,
                                                     agent_core::ports::ModelEventSink sink,
                                                     async::CancellationToken cancellation) {
  // Taken from the request, because the prepared settings name the upstream provider instead of
  // the managed one.
  const bool managed = request.settings.provider == kManagedProvider;
  co_await state_lock_.wait();
  // On the heap so that it can be released before the method ends; the destructor still covers an
  // early exit.
  auto held = std::make_unique<Held>(state_lock_);
  auto prepared = co_await prepare(request.settings, cancellation);
  // The lock guards the preparation only. Holding it through the model call would make calls on
  // this port, and reset, wait for a whole answer.
  held.reset();
  if (!prepared) co_return std::move(prepared).error();

  // A title call sends its events straight to the caller's sink; other calls pass theirs through
  // the run's activity sink as well.
  agent_core::ports::ModelEventSink events =
      title_mode_.load() ? std::move(sink) : activity_sink(services_.jobs, conversation_id_, run_id_, std::move(sink));
  // The clock starts after the preparation, so the latency recorded below leaves out the wait for
  // the lock, the catalog refresh and the resume step.
  const async::Instant started = services_.clock->now();

  agent_model::model::CallInputs inputs;
  inputs.system = std::move(request.system);
  inputs.messages = std::move(request.messages);
  inputs.direct_tools = std::move(request.tools);
  inputs.deferred_tools = std::move(request.loaded_tools);
  inputs.request_id = operation_id;
  inputs.settings = std::move(prepared->settings);
  inputs.target = prepared->snapshot->target();
  inputs.snapshot = prepared->snapshot;
  // Shared with the attempts code through options and read after the call, when
  // complete_usage_report needs its retry figures.
  auto report = std::make_shared<agent_model::model::AttemptReport>();
  agent_model::model::AttemptOptions options{managed, services_.clock, services_.jitter, report};
  auto result = co_await agent_model::model::call_with_attempts(std::move(inputs), std::move(events), cancellation,
                                                                std::move(options));
  // Tested before the result, so a call that ends just as the run is stopped is answered as
  // stopped, whether it succeeded or failed.
  if (cancellation.is_cancelled()) {
    // Typed, so that its diagnostic tells the stop from a failure; code and text are a plain stop's.
    co_return agent_core::failure::make(kCallStopped, std::string(agent_core::coordinator::kCancelled),
                                        std::string(agent_core::coordinator::kCancelled));
  }
  if (!result) {
    // The engine receives a context overflow as its own model failure; any other passes unchanged.
    if (agent_model::failure::is_context_overflow(result.error())) {
      co_return agent_model::failure::engine_failure(result.error());
    }
    co_return std::move(result).error();
  }

  auto completion = std::move(result).value();
  // Fills in the audit before it is moved into usage, so the stored row and the response carry the
  // same report.
  complete_usage_report(completion.audit, operation_id, *report);
  json::Value usage = std::move(completion.audit);
  const std::int64_t latency = whole_ms(services_.clock->now() - started);
  // The job owns copies of the run id and usage, because it runs on the store's side and the
  // response still needs usage afterwards.
  auto write = [run = run_id_, usage, latency](store::Store::Locked& store) {
    return record_usage(store, run, usage, latency);
  };
  auto writing = store::run_job(services_.jobs, store::JobKind::plain, std::move(write));
  Result<void> written = co_await std::move(writing);
  if (!written) {
    // The provider was paid for this answer: losing it would charge the person for nothing.
    json::Object fields;
    fields.emplace("message", "provider usage not recorded");
    fields.emplace("run_id", run_id_);
    fields.emplace("model_request_id", operation_id);
    fields.emplace("error", written.error().message);
    logging::event(logging::Level::warn, std::move(fields));
  }
  ModelResponse response;
  response.message = std::move(completion.message);
  response.usage = std::move(usage);
  response.truncated = completion.incomplete;
  co_return response;
}

// The new id serves as the operation id throughout: it is the request id sent with the call and
// the "model_request_id" of its usage report.
async::Task<Result<ModelResponse>> ModelPort::call_with_new_id(agent_core::ports::ModelRequest request,
                                                               agent_core::ports::ModelEventSink sink,
                                                               async::CancellationToken cancellation) {
  return call(uuid::v4(), std::move(request), std::move(sink), std::move(cancellation));
}

}  // namespace kovra::runtime::model_port
