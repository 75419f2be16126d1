// What the person sees of a run's progress through the host: the model at work, a tool call,
// a recovery from a model failure, the wait for a device resource another run holds, and the
// open work shown to the model when it recovers.

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/history/recall.hpp"
#include "kovra/runtime/run_host/activity_records.hpp"
#include "kovra/runtime/run_host/device_context.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::RecoveryNotice;

}  // namespace

// The person reads one of two titles. The code "context_overflow" speaks of preparing history, and
// any other code speaks of continuing the response. Only the exact locale "en" gets English; every
// other value, an empty one included, falls through to the Vietnamese texts.
std::string_view recovery_title(std::string_view locale, std::string_view code) {
  const bool overflow = code == "context_overflow";
  if (locale == "en") return overflow ? "Preparing history to continue" : "Continuing the response";
  return overflow ? "Đang chuẩn bị lịch sử để tiếp tục" : "Đang tiếp tục phản hồi";
}

// Turns a tool call into the activity line the person sees. The tool's spec supplies the wording
// when the run's grant and settings yield one; otherwise the line names the tool by its id.
// Nothing is authorized here, but a failure to read the grant or the spec ends the call with that
// error.
RuntimeHost::Task<Result<void>> RuntimeHost::tool_activity(RunRecord run, std::string tool, json::Value arguments) {
  namespace activity = agent_types::activity;
  const auto& store = *services_->store;
  const std::string run_id = run_of(run);
  const std::string conversation_id = conversation_of(run);
  // A tool search is shown as the model thinking rather than as a tool at work, so neither the
  // grant nor a spec is needed for it.
  if (tool == "tool_search") {
    co_return record_tool_activity(store, conversation_id, run_id, "model", activity::Activity::thinking(),
                                   std::nullopt);
  }
  // The grant is read from the store by run id instead of being taken from the run record passed
  // in. The inner lambda ends the lock's life before the stored value is parsed, so parsing and
  // the recording below run without this hold.
  auto grant = [&]() -> Result<protocol::Permissions> {
    auto stored = [&] {
      auto locked = store.lock();
      return store::run_permissions(locked.connection(), run_id);
    }();
    if (!stored) return std::move(stored).error();
    return read_permissions(*stored);
  }();
  if (!grant) co_return std::move(grant).error();
  auto spec = capability(*grant, run.input.settings, tool);
  if (!spec) co_return std::move(spec).error();
  // An empty spec is no error: the activity then carries the bare tool id, and there is no
  // progress detail to give.
  if (!*spec) {
    co_return record_tool_activity(store, conversation_id, run_id, "tool", activity::Activity::use_tool(tool),
                                   std::nullopt);
  }
  co_return record_tool_activity(store, conversation_id, run_id, "tool", (*spec)->activity(arguments),
                                 (*spec)->progress_detail(arguments));
}

// Sorts a notice by its alternative. The model at work and the two tool forms become ordinary
// activities; what remains is a failure code, which is both published as an event and recorded
// under a title.
RuntimeHost::Task<Result<void>> RuntimeHost::recovery_notice(RunRecord run, RecoveryNotice notice) {
  const auto& store = *services_->store;
  const std::string run_id = run_of(run);
  const std::string conversation_id = conversation_of(run);
  if (std::holds_alternative<RecoveryNotice::ModelAtWork>(notice.value)) {
    co_return record_tool_activity(store, conversation_id, run_id, "model",
                                   agent_types::activity::Activity::thinking(), std::nullopt);
  }
  if (auto* call = std::get_if<RecoveryNotice::ToolCall>(&notice.value)) {
    auto recorded = tool_activity(run, std::move(call->name), std::move(call->arguments));
    co_return co_await std::move(recorded);
  }
  if (auto* tool = std::get_if<RecoveryNotice::Tool>(&notice.value)) {
    auto recorded = tool_activity(run, tool->invocation.tool.id, tool->invocation.arguments);
    co_return co_await std::move(recorded);
  }
  // The earlier branches have returned for the other alternatives, so std::get expects a Code
  // here. An alternative added to the variant needs its own branch above, or this line throws.
  const auto& code = std::get<RecoveryNotice::Code>(notice.value).code;
  json::Object data;
  data["phase"] = "model";
  data["code"] = code;
  data["status"] = "retrying";
  data["attempt"] = 1;
  publish_event(store, "run.recovery", conversation_id, run_id, std::move(data));
  co_return record_activity(store, conversation_id, run_id, "recovery",
                            recovery_title(run.input.settings.locale, code), std::nullopt);
}

// Builds the object with the members "current", "recent_actions" and "devices". A failed read of
// any part fails the whole context, so the model is not given a partial one.
RuntimeHost::Task<Result<json::Value>> RuntimeHost::recovery_context(RunRecord run, Settings settings, Grant grant) {
  const auto& state = *services_->store;
  const std::string run_id = run_of(run);
  const std::string conversation_id = conversation_of(run);
  // Three separate holds of the store: the reads need not be one snapshot, and other runs should
  // not wait behind all of them.
  const store::Capabilities switches = state.lock().state().capabilities;
  auto current = [&] {
    auto locked = state.lock();
    return history::unsettled_work(locked, conversation_id, run_id);
  }();
  if (!current) co_return std::move(current).error();
  auto recent = [&] {
    auto locked = state.lock();
    return history::recent_actions(locked, conversation_id);
  }();
  if (!recent) co_return std::move(recent).error();

  // Without tool support this stays an empty object, so the "devices" member is present in the
  // context either way.
  json::Object devices;
  if (settings.supports_tools) {
    auto permissions = read_permissions(grant.scope);
    if (!permissions) co_return std::move(permissions).error();
    // Neither a browser back end nor a computer session is hosted by this build: the description
    // shows the state they have before any link, as the bootstrap status does.
    const device_context::Readiness browser;
    const json::Value computer = json::Object{{"connected", false}};
    devices = device_context::computer_context(browser, computer, *permissions, switches, settings.supports_vision);
  }
  json::Object context;
  context["current"] = std::move(*current);
  context["recent_actions"] = std::move(*recent);
  context["devices"] = std::move(devices);
  co_return json::Value(std::move(context));
}

// Holds a tool call back until the device resources it needs are free. A null pointer with success
// means there is nothing to hold: either the tool has no spec or it needs no keys. Otherwise the
// caller receives the claim itself, its type erased to void.
RuntimeHost::Task<Result<std::shared_ptr<void>>> RuntimeHost::admit_resources(RunRecord run,
                                                                              agent_types::Invocation invocation,
                                                                              async::CancellationToken cancellation) {
  using Out = std::shared_ptr<void>;
  const std::string run_id = run_of(run);
  const std::string conversation_id = conversation_of(run);
  auto grant = [&]() -> Result<protocol::Permissions> {
    auto locked = services_->store->lock();
    KOVRA_TRY(auto stored, store::run_permissions(locked.connection(), run_id));
    return read_permissions(stored);
  }();
  if (!grant) co_return std::move(grant).error();
  auto spec = capability(*grant, run.input.settings, invocation.tool.id);
  if (!spec) co_return std::move(spec).error();
  if (!*spec) co_return Out();
  const auto keys = admission_keys(false, **spec, *grant);
  if (keys.empty()) co_return Out();

  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  const auto started = clock->now();
  auto attempt = devices_->try_claim(run_id, keys);
  // Keeps the notice to one per admission. A run woken three times without getting the resource
  // still records a single "queued" activity, with the conflict met first as its detail.
  bool announced = false;
  while (!attempt.claim) {
    if (!announced) {
      announced = true;
      const std::optional<std::string> detail(attempt.conflict->text());
      auto recorded = record_run_string_activity(*services_->store, conversation_id, run_id, "wait", "queued", detail);
      if (!recorded) co_return std::move(recorded).error();
    }
    // The listener is registered before the second try. If the other run lets go between the first
    // try and this line, the second try sees it; if it lets go later, the listener is already
    // there to be woken. Waiting without that retry could miss the release.
    auto listener = devices_->listen();
    attempt = devices_->try_claim(run_id, keys);
    if (attempt.claim) break;
    auto woken = listener.wait(cancellation);
    // A false result means the wait ended by cancellation, not by a release. The call has not been
    // dispatched at this point, and the error code says so.
    if (!co_await std::move(woken)) {
      co_return Error("cancelled_before_dispatch", std::string(text::kWaitingForDevice));
    }
    // Being woken is no promise of the resource, since another waiter may claim it first. The loop
    // therefore tests the new attempt and goes round again when it has no claim.
    attempt = devices_->try_claim(run_id, keys);
  }
  const auto waited = clock->now() - started;
  // A negative duration is reported as 0. The event is published for calls that never waited too,
  // with a wait close to 0 ms.
  const auto ms = waited.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  json::Object data;
  data["invocation_id"] = invocation.id;
  data["wait_ms"] = static_cast<std::int64_t>(ms);
  publish_event(*services_->store, "tool.resource_admitted", conversation_id, run_id, std::move(data));
  co_return Out(std::move(attempt.claim));
}

}  // namespace kovra::runtime::run_host
