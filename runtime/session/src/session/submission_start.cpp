// Submissions on their way to a run. A sent message is recorded before anything starts, so a
// start that was received survives a restart; afterwards a task of its own hands it to the
// desktop app, as the `run.start` or `run.input` the app then sends as if the person had, so the
// app sees every run begin the way it begins its own. A `run.start` answers only once its run is
// written, so its submission is recorded with the run's rows, in their commit, and alone only when
// the start stops before them. Database work runs as jobs of the store, one step at a time; the
// registry is looked at from inside a job, never held across one.

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/remote_submission.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/protocol/submission_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::session {
namespace {

namespace subs = store::submissions;
using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

constexpr std::string_view kRunEnding = "Tác vụ đang kết thúc; nội dung đã được giữ.";

// The registered run of a conversation, as the registry shows it now.
std::optional<std::string> registered_run(services::ActiveRuns& registry, std::string_view conversation_id) {
  std::lock_guard held(registry.lock);
  for (const auto& [run_id, run] : registry.runs) {
    if (run.conversation_id == conversation_id) return run_id;
  }
  return std::nullopt;
}

// The run a message for `params` is aimed at: the run it names while that run waits for the
// runtime, else the conversation's active run. A registered run whose end is already written is
// about to leave the registry and takes nothing.
Result<std::optional<subs::Target>> choose_target(services::ActiveRuns& registry, store::Store::Locked& store,
                                                  const protocol::ConversationSubmitParams& params) {
  if (params.run_id) {
    KOVRA_TRY(auto waiting, subs::waiting_run(store.connection(), *params.run_id));
    if (waiting) return waiting;
  }
  if (!params.conversation_id) return std::optional<subs::Target>();
  const auto run_id = registered_run(registry, *params.conversation_id);
  if (!run_id) return std::optional<subs::Target>();
  KOVRA_TRY(const auto ended, store::terminal_run_status(store, *run_id));
  if (ended) return std::optional<subs::Target>();
  return std::optional<subs::Target>(subs::Target{*run_id, *params.conversation_id});
}

// Everything of a submit, one job: the submission and its newest change.
Result<std::pair<subs::Receipt, json::Object>> submit_held(store::Store::Locked& store,
                                                           services::RuntimeServices& services,
                                                           const json::Value& raw, const json::Value& binding) {
  auto params = json::read_value<protocol::ConversationSubmitParams>(raw);
  if (!params) return rpc::params_invalid(params.error());
  KOVRA_TRY(auto target, choose_target(services.run_control.active_runs, store, *params));
  KOVRA_TRY(auto receipt, subs::submit(store.connection(), raw, *params, binding, target));
  KOVRA_TRY(auto change, subs::latest_change(store.connection(), receipt.submission_id));
  return std::make_pair(std::move(receipt), std::move(change));
}

// How the message enters the run: the request's `kind` ("steer" or "follow_up", also as a
// one-member object), a follow-up by default.
std::string input_kind(const json::Object& request) {
  const auto* kind = request.if_contains("kind");
  if (kind != nullptr && kind->is_string()) return std::string(kind->as_string());
  if (kind != nullptr && kind->is_object() && kind->as_object().size() == 1) {
    return std::string(kind->as_object().begin()->key());
  }
  return "follow_up";
}

// The `run.input` the desktop app is asked to send for a submission feeding `request.run_id`.
json::Object input_params(const json::Object& request, std::string_view id) {
  json::Object params;
  params["run_id"] = request.at("run_id");
  params["client_request_id"] = id;
  params["kind"] = input_kind(request);
  params["text"] = json::member_or_null(request, "prompt");
  return params;
}

// The `run.start` the desktop app is asked to send: the stored request without what only a
// submission has, under the attempt's own request id, so a retry starts a run of its own.
json::Object start_params(const json::Object& request, const subs::Claim& claim) {
  json::Object params;
  for (const auto& member : request) {
    const auto key = member.key();
    if (key == "submission_id" || key == "run_id" || key == "kind") continue;
    params[key] = member.value();
  }
  params["client_request_id"] = claim.attempt_id;
  params["conversation_id"] = claim.receipt.conversation_id;
  return params;
}

// The stored request as members: a request sent in its positional form is read by its fields.
Result<json::Object> stored_request(const json::Value& request) {
  if (request.is_object()) return request.as_object();
  if (!request.is_array()) return json::Object{};
  auto read = json::read_value<protocol::ConversationSubmitParams>(request);
  if (!read) return read.error();
  auto members = json::Codec<protocol::ConversationSubmitParams>::to_value(*read);
  if (!members.is_object()) return json::Object{};
  return std::move(members.as_object());
}

// The registered run of a conversation with what it still takes.
struct Fed {
  std::string run_id;
  bool taking = false;
};

std::optional<Fed> fed_run_of(services::ActiveRuns& registry, std::string_view conversation_id) {
  std::lock_guard held(registry.lock);
  for (const auto& [run_id, run] : registry.runs) {
    if (run.conversation_id != conversation_id) continue;
    const bool ending = !run.accepting->load() || run.stop_requested->load() || run.finished.is_cancelled();
    return Fed{run_id, !ending};
  }
  return std::nullopt;
}

// Aims the submission at its conversation's running run, then claims it; one job.
Result<subs::Claim> claim_received(store::Store::Locked& store, services::RuntimeServices& services,
                                   std::string_view id) {
  auto& db = store.connection();
  KOVRA_TRY(auto receipt, subs::receipt(db, id));
  if (!receipt) return rpc::service_error("submission_not_found");
  if (const auto run = fed_run_of(services.run_control.active_runs, receipt->conversation_id)) {
    // A run that has begun to end would never read the message; it is kept for the person instead.
    if (!run->taking) return Error::coded("run_ending", kRunEnding);
    KOVRA_TRY_VOID(subs::aim_at_run(db, id, run->run_id));
  } else {
    // Aimed at a run when it was sent or last tried, it must not feed that run once it is gone.
    KOVRA_TRY_VOID(subs::forget_run(db, id));
  }
  return subs::prepare(db, id);
}

template <class F>
auto on_store(services::RuntimeServices& services, F work) {
  return store::run_job(services::store_jobs(services), store::JobKind::plain, std::move(work));
}

// Marks a submission whose start failed and sends its newest change. Failures here are dropped:
// the submission keeps its last state and the person sees it there.
async::Task<void> block_and_announce(ServicesPtr services, std::string id, std::string reason) {
  auto mark = [id, reason](store::Store::Locked& store) -> Result<json::Object> {
    KOVRA_TRY(const auto blocked, subs::block(store.connection(), id, reason));
    (void)blocked;
    return subs::latest_change(store.connection(), id);
  };
  auto work = on_store(*services, std::move(mark));
  auto change = co_await std::move(work);
  if (change) rpc::write_line(store::event_line(std::move(*change)));
}

// The turn of submission starts, given back on every path.
class Turn {
 public:
  explicit Turn(async::Notify turn) : turn_(std::move(turn)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { turn_.notify(); }

 private:
  async::Notify turn_;
};

// The newest change of the submission, stored as an event when `publish`.
Result<json::Object> newest_change(store::Store::Locked& store, std::string_view id, bool publish) {
  if (publish) return subs::publish_change(store.connection(), id);
  return subs::latest_change(store.connection(), id);
}

// Hands a claimed submission to the desktop app, which carries it out as the person's own
// request: as input of the run going in its conversation, or as a run start. A relayed one is
// checked against its command first.
async::Task<Result<void>> hand_on(std::shared_ptr<remote_host::RemoteHost> host, std::string id, subs::Claim claim) {
  if (!host) co_return Error::coded("remote_unavailable");
  auto stored = stored_request(claim.request);
  if (!stored) co_return stored.error();
  json::Object request = std::move(*stored);
  auto planning = remote_host::run_remote_submission(host, id, std::move(request));
  auto plan = co_await std::move(planning);
  if (!plan) co_return plan.error();
  const auto* planned = json::member(*plan, "request");
  request = planned != nullptr && planned->is_object() ? planned->as_object() : json::Object{};
  const auto* run = request.if_contains("run_id");
  const bool feeds_run = run != nullptr && !run->is_null();
  auto calling = feeds_run ? remote_host::host_call(host, "run.input", input_params(request, id))
                           : remote_host::host_call(host, "run.start", start_params(request, claim));
  auto answered = co_await std::move(calling);
  if (!answered) co_return answered.error();
  co_return ok();
}

async::Task<void> start_received(ServicesPtr services, std::shared_ptr<remote_host::RemoteHost> host, std::string id) {
  auto waiting = services->submission_turn.wait();
  co_await std::move(waiting);
  Turn turn(services->submission_turn);
  auto claim_work = [services, id](store::Store::Locked& store) -> Result<std::pair<subs::Claim, json::Object>> {
    KOVRA_TRY(auto claim, claim_received(store, *services, id));
    KOVRA_TRY(auto change, newest_change(store, id, false));
    return std::make_pair(std::move(claim), std::move(change));
  };
  auto claiming = on_store(*services, std::move(claim_work));
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    auto blocking = block_and_announce(services, id, claimed.error().message);
    co_await std::move(blocking);
    co_return;
  }
  rpc::write_line(store::event_line(std::move(claimed->second)));
  auto handing = hand_on(std::move(host), id, std::move(claimed->first));
  auto handed = co_await std::move(handing);
  if (!handed) {
    auto blocking = block_and_announce(services, id, handed.error().message);
    co_await std::move(blocking);
    co_return;
  }
  auto announce = [id](store::Store::Locked& store) { return newest_change(store, id, true); };
  auto announcing = on_store(*services, std::move(announce));
  auto change = co_await std::move(announcing);
  if (change) rpc::write_line(store::event_line(std::move(*change)));
}

// A run start's submission: recorded when new, claimed while it is still only received.
struct Claimed {
  std::string id;
  std::optional<json::Object> change;  // the change recording it made, when it was new
  bool recorded = false;               // this start recorded it
};

Result<Claimed> record_and_claim(store::Store::Locked& store, services::RuntimeServices& services,
                                 const json::Value& request, const json::Value& binding, std::string_view attempt) {
  auto& db = store.connection();
  KOVRA_TRY(auto found, subs::submission_of_attempt(db, attempt));
  Claimed out;
  if (!found) {
    KOVRA_TRY(auto submitted, submit_held(store, services, request, binding));
    out.change = std::move(submitted.second);
    out.recorded = true;
    KOVRA_TRY(found, subs::submission_of_attempt(db, attempt));
    if (!found) return Error::coded("submission_missing", "The submission of the run start could not be read back");
  }
  out.id = found->submission_id;
  if (found->status == "received") {
    KOVRA_TRY(const auto claimed, subs::prepare(db, out.id));
    (void)claimed;
  }
  return out;
}

}  // namespace

async::Task<Result<subs::Receipt>> handle_submit(ServicesPtr services, std::shared_ptr<const Subsystems> subsystems,
                                                 json::Value params) {
  // The catalog's lock is taken and left before the store's, as every other reader does.
  auto work = [services, raw = std::move(params),
               binding = desktop_binding(catalog_context(*subsystems))](store::Store::Locked& store) {
    return submit_held(store, *services, raw, binding);
  };
  auto submitting = on_store(*services, std::move(work));
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return submitted.error();
  rpc::write_line(store::event_line(std::move(submitted->second)));
  co_return std::move(submitted->first);
}

void schedule_received(ServicesPtr services, std::shared_ptr<const Subsystems> subsystems, const subs::Receipt& receipt,
                       const async::Executor& executor) {
  if (receipt.status != "received") return;
  (void)async::spawn(executor, start_received(std::move(services), subsystems->remote_host, receipt.submission_id));
}

json::Object submission_request(const protocol::RunStartParams& params) {
  const auto whole = json::Codec<protocol::RunStartParams>::to_value(params);
  json::Object out;
  for (const auto& member : whole.as_object()) {
    if (member.key() != "client_request_id") out[member.key()] = member.value();
  }
  out["submission_id"] = params.client_request_id;
  return out;
}

async::Task<Result<json::Value>> start_submission(protocol::RunStartParams params, ServicesPtr services,
                                                  std::shared_ptr<const Subsystems> subsystems) {
  // Sent again while the gate that refused it is still held, a start would be refused again with
  // nothing written: it is answered before any of its work, so a client's retries do not take the
  // processor from the start that holds the gate.
  const auto& hosting = *services->hosting;
  if (hosting.admitting.load() && hosting.refused_starts.contains(params.client_request_id)) {
    co_return Error::coded(kDeviceBusy);
  }
  // The submission is recorded when new and claimed in the commit of the run's rows, its change
  // held for the lines of that commit, ahead of `run.started`. A start that stops before that
  // commit records and claims it in a commit of its own, as it would have been without the run.
  const json::Value request(submission_request(params));
  const json::Value binding = desktop_binding(catalog_context(*subsystems));
  const std::string attempt = params.client_request_id;
  auto claimed = std::make_shared<std::optional<Claimed>>();
  auto rider = std::make_shared<StartRider>();
  rider->write = [services, claimed, request, binding, attempt](store::Store::Locked& store,
                                                                store::EventFeed& feed) -> Result<void> {
    KOVRA_TRY(auto claim, record_and_claim(store, *services, request, binding, attempt));
    if (claim.change) feed.hold(std::move(*claim.change));
    claim.change.reset();
    *claimed = std::move(claim);
    return ok();
  };
  // A submission this start recorded told its news with its own line; one handed to the app
  // earlier tells its move to running here.
  rider->written = [claimed](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    if (!*claimed || (*claimed)->recorded) return ok();
    auto& db = store.connection();
    KOVRA_TRY(const auto receipt, subs::receipt(db, (*claimed)->id));
    if (!receipt || receipt->status != "running") return ok();
    KOVRA_TRY(auto change, subs::latest_change(db, (*claimed)->id));
    feed.hold(std::move(change));
    return ok();
  };
  auto alone = [services, request, binding, attempt](store::Store::Locked& store) {
    return record_and_claim(store, *services, request, binding, attempt);
  };
  auto starting = run_start(std::move(params), services, std::move(subsystems), false, rider);
  auto started = co_await std::move(starting);
  // A busy run-start gate refuses nothing about the request itself: the submission stays
  // claimed, so the same request sent again goes straight to the run start instead of meeting a
  // submission blocked for good. Sent again while the gate is still held, it has nothing to write.
  const bool gate_busy = !started && started.error().code == kDeviceBusy;
  auto& refused = services->hosting->refused_starts;
  if (!gate_busy) refused.forget(attempt);
  if (gate_busy && refused.contains(attempt)) co_return started;
  if (!rider->committed) {
    auto claiming = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(alone));
    auto claim = co_await std::move(claiming);
    if (!claim) co_return claim.error();
    if (claim->change) rpc::write_line(store::event_line(std::move(*claim->change)));
    *claimed = std::move(*claim);
  }
  if (started) co_return started;
  if (gate_busy) {
    refused.remember(attempt);
    co_return started;
  }
  const std::string reason = started.error().message;
  auto mark = [id = (*claimed)->id, reason](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY(const auto blocked, subs::block(store.connection(), id, reason));
    (void)blocked;
    return ok();
  };
  auto marking = on_store(*services, std::move(mark));
  auto marked = co_await std::move(marking);
  if (!marked) co_return marked.error();
  co_return started;
}

}  // namespace kovra::runtime::session
