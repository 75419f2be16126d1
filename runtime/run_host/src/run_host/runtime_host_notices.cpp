// What the person sees of a run's progress through the host: the model at work, a tool call,
// a recovery from a model failure, the wait for a device resource another run holds, and the
// open work shown to the model when it recovers.

#include "host_state.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/journal/recall.hpp"
#include "kovra/runtime/run_host/device_context.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/services/admission_keys.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ports::RecoveryNotice;
using agent_core::ports::Task;

}  // namespace

// Picks the title of a recovery line. Only the exact locale "en" gives English; every other value,
// an empty one included, gives Vietnamese. Any code but "context_overflow" falls to the continuing
// text.
std::string_view recovery_title(std::string_view locale, std::string_view code) {
  const bool overflow = code == "context_overflow";
  if (locale == "en") return overflow ? "Preparing history to continue" : "Continuing the response";
  return overflow ? "Đang chuẩn bị lịch sử để tiếp tục" : "Đang tiếp tục phản hồi";
}

namespace {

// Records the line the person sees for a tool call. The capability is looked up under the
// permissions stored for the run, not the grant carried in the run record, and the found spec
// words the line from the call's arguments.
Task<Result<void>> show_tool_activity(HostPtr host, RuntimeHost::RunRecord run, std::string tool,
                                      json::Value arguments) {
  namespace activity = agent_types::activity;
  auto jobs = services::store_jobs(*host->services);
  const std::string run_id = host->run_of(run);
  const std::string conversation_id = host->conversation_of(run);
  // These starting values are what "tool_search" keeps: it is shown as the model thinking, with no
  // detail, and needs neither the permission read nor the capability lookup.
  std::optional<activity::Activity> shown = activity::Activity::thinking();
  std::optional<std::string> detail;
  std::string kind = "model";
  if (tool != "tool_search") {
    auto read = [run_id](store::Store::Locked& store) { return store::run_permissions(store.connection(), run_id); };
    auto reading = store::run_job(jobs, store::JobKind::read, std::move(read));
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::move(stored).error();
    auto grant = read_permissions(*stored);
    if (!grant) co_return std::move(grant).error();
    auto finding = find_capability(host, *grant, run.input.settings, tool);
    auto spec = co_await std::move(finding);
    if (!spec) co_return std::move(spec).error();
    kind = "tool";
    // The lookup has two layers: a failed lookup has already returned its error, while an empty
    // result means no such capability was found. The latter still gets a line, a generic one with
    // the tool's name and no detail.
    shown = *spec ? (*spec)->activity(arguments) : activity::Activity::use_tool(tool);
    if (*spec) detail = (*spec)->progress_detail(arguments);
  }
  auto record = [conversation_id, run_id, kind, shown, detail](store::Store::Locked& store, store::EventFeed& feed) {
    return record_tool_activity(store, feed, conversation_id, run_id, kind, shown, detail);
  };
  // The call need not wait for this line's commit: it joins the call's start.
  auto recording = store::run_job(jobs, store::JobKind::deferred, std::move(record));
  co_return co_await std::move(recording);
}

// Tries the notice's alternatives in turn: the model at work, a tool call by name and arguments, a
// tool with its full invocation, and last a failure code. The first three each record one activity
// line and return; only the code also publishes an event.
Task<Result<void>> announce_recovery(HostPtr host, RuntimeHost::RunRecord run, RecoveryNotice notice) {
  const std::string run_id = host->run_of(run);
  const std::string conversation_id = host->conversation_of(run);
  if (std::holds_alternative<RecoveryNotice::ModelAtWork>(notice.value)) {
    auto record = [conversation_id, run_id](store::Store::Locked& store, store::EventFeed& feed) {
      return record_tool_activity(store, feed, conversation_id, run_id, "model",
                                  agent_types::activity::Activity::thinking(), std::nullopt);
    };
    // The model's request need not wait for this line's commit: it joins the stream's.
    auto recording = store::run_job(services::store_jobs(*host->services), store::JobKind::deferred, std::move(record));
    co_return co_await std::move(recording);
  }
  if (auto* call = std::get_if<RecoveryNotice::ToolCall>(&notice.value)) {
    auto recorded = show_tool_activity(host, run, std::move(call->name), std::move(call->arguments));
    co_return co_await std::move(recorded);
  }
  if (auto* tool = std::get_if<RecoveryNotice::Tool>(&notice.value)) {
    auto recorded = show_tool_activity(host, run, tool->invocation.tool.id, tool->invocation.arguments);
    co_return co_await std::move(recorded);
  }
  // Whatever reaches this point must hold a code, since std::get throws on any other alternative.
  // A new kind of notice needs its own branch above.
  const auto& code = std::get<RecoveryNotice::Code>(notice.value).code;
  json::Object data;
  data["phase"] = "model";
  data["code"] = code;
  data["status"] = "retrying";
  data["attempt"] = 1;
  // The event and the activity line are written in one store job, the event first. The title is
  // copied into a string and the data moved in, so the job refers to nothing in this coroutine's
  // frame.
  auto announce = [conversation_id, run_id, data = json::Value(std::move(data)),
                   title = std::string(recovery_title(run.input.settings.locale, code))](
                      store::Store::Locked& store, store::EventFeed& feed) {
    publish_event(store, feed, "run.recovery", conversation_id, run_id, data);
    return record_activity(store, feed, conversation_id, run_id, "recovery", title, std::nullopt);
  };
  auto announcing = store::run_job(services::store_jobs(*host->services), store::JobKind::plain, std::move(announce));
  co_return co_await std::move(announcing);
}

// Gathers what the model is shown on recovery as one object with three parts: the run's unsettled
// work, the conversation's recent actions, and the state of the devices under the grant.
Task<Result<json::Value>> open_work(HostPtr host, RuntimeHost::RunRecord run, RuntimeHost::Settings settings,
                                    RuntimeHost::Grant grant) {
  auto jobs = services::store_jobs(*host->services);
  const std::string run_id = host->run_of(run);
  const std::string conversation_id = host->conversation_of(run);
  // One read job: both reads are short, and a run's opening should not hop to the pool twice.
  struct Current {
    store::Capabilities switches;
    json::Value work;
    json::Value recent;
  };
  auto read_current = [conversation_id, run_id](store::Store::Locked& store) -> Result<Current> {
    // The first read that fails ends the job with its error, so the context is never built from
    // only one of the two. Unsettled work is asked for by conversation and run, recent actions by
    // conversation alone.
    KOVRA_TRY(auto work, journal::recall::unsettled_work(store, conversation_id, run_id));
    KOVRA_TRY(auto recent, journal::recall::recent_actions(store, conversation_id));
    return Current{store.state().capabilities, json::Value(std::move(work)), json::Value(std::move(recent))};
  };
  auto reading_current = store::run_job(jobs, store::JobKind::read, std::move(read_current));
  auto current = co_await std::move(reading_current);
  if (!current) co_return std::move(current).error();
  const store::Capabilities switches = current->switches;

  // For a model without tool support this stays an empty object, and the grant's scope is not read
  // at all, so it cannot fail the recovery there.
  json::Object devices;
  if (settings.supports_tools) {
    auto permissions = read_permissions(grant.scope);
    if (!permissions) co_return std::move(permissions).error();
    const auto& services = *host->services;
    // Either device service may be absent. A missing browser is described by a default readiness
    // and a missing computer as not connected, so the context can still be built.
    const auto browser = services.browser ? services::browser::recovery_readiness(*services.browser, conversation_id)
                                          : device_context::Readiness{};
    const json::Value computer =
        services.computer ? services.computer->status_now() : json::Value(json::Object{{"connected", false}});
    devices = device_context::computer_context(browser, computer, *permissions, switches, settings.supports_vision);
  }
  json::Object context;
  context["current"] = std::move(current->work);
  context["recent_actions"] = std::move(current->recent);
  context["devices"] = std::move(devices);
  co_return json::Value(std::move(context));
}

// Claims the device resources a call needs, waiting if another run holds them. The claim is handed
// back as an untyped shared pointer, which still destroys it as a claim once the last owner lets
// go, so the caller must keep it for as long as the resources are needed. A null pointer in a
// successful result means there was nothing to claim.
Task<Result<std::shared_ptr<void>>> admit_to_devices(HostPtr host, RuntimeHost::RunRecord run,
                                                     agent_types::Invocation invocation,
                                                     async::CancellationToken cancellation) {
  using Out = std::shared_ptr<void>;
  const std::string run_id = host->run_of(run);
  const std::string conversation_id = host->conversation_of(run);
  auto jobs = services::store_jobs(*host->services);
  const auto devices = host->services->hosting->devices;
  auto read = [run_id](store::Store::Locked& store) { return store::run_permissions(store.connection(), run_id); };
  // Read among the call's open writes (its activity line) rather than after their commit: the
  // admission and the call's start then commit as one.
  auto reading = store::run_job(jobs, store::JobKind::deferred, std::move(read));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::move(stored).error();
  auto grant = read_permissions(*stored);
  if (!grant) co_return std::move(grant).error();
  auto finding = find_capability(host, *grant, run.input.settings, invocation.tool.id);
  auto spec = co_await std::move(finding);
  if (!spec) co_return std::move(spec).error();
  // Without a spec there is nothing to derive keys from, so the call passes with no claim.
  if (!*spec) co_return Out();
  const auto keys = services::admission_keys(false, **spec, *grant);
  // A call that needs no device ends here, before any claim, queue line or admission event.
  if (keys.empty()) co_return Out();

  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  // The clock starts after the permission read and the capability lookup, so the reported wait
  // covers only the claim, the recording of the queue line and the wait itself.
  const auto started = clock->now();
  auto attempt = devices->try_claim(run_id, keys);
  std::shared_ptr<services::DeviceResources::Claim> claim = std::move(attempt.claim);
  if (!claim) {
    // The conflict is read without a check, so try_claim must supply one whenever it returns no
    // claim. Its text becomes the detail of the queued line.
    auto record = [conversation_id, run_id, detail = std::optional<std::string>(attempt.conflict->text())](
                      store::Store::Locked& store, store::EventFeed& feed) {
      return record_run_string_activity(store, feed, conversation_id, run_id, "wait", "queued", detail);
    };
    auto recording = store::run_job(jobs, store::JobKind::transaction, std::move(record));
    // The queued line is awaited before the wait begins, so the person can be told what the call
    // is held up by while it is still held up. If it cannot be recorded, the call fails without
    // waiting.
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::move(recorded).error();
    auto waiting = services::wait_for_device(devices, cancellation, run_id, keys);
    auto waited = co_await std::move(waiting);
    // The run's own cancellation: the dispatch fails as it always has, with the wait's sentence.
    if (!waited) co_return Error::coded("cancelled_before_dispatch", text::kWaitingForDevice);
    claim = std::move(*waited);
  }
  const auto waited = clock->now() - started;
  // A negative difference is reported as zero, and the cast drops fractions: a wait of 1.9
  // milliseconds is written as 1.
  const auto ms = waited.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  json::Object data;
  data["invocation_id"] = invocation.id;
  data["wait_ms"] = static_cast<std::int64_t>(ms);
  // Published after an immediate claim as well as after a wait, so a short wait_ms marks a call
  // that was hardly held up. The claim stays in this frame meanwhile, keeping the resources held
  // until it passes to the caller.
  auto publishing = publish_event(jobs, "tool.resource_admitted", conversation_id, run_id,
                                  json::Value(std::move(data)), store::JobKind::deferred);
  co_await std::move(publishing);
  co_return Out(std::move(claim));
}

}  // namespace

RuntimeHost::Task<Result<void>> RuntimeHost::recovery_notice(RunRecord run, RecoveryNotice notice) {
  return announce_recovery(state_, std::move(run), std::move(notice));
}

RuntimeHost::Task<Result<json::Value>> RuntimeHost::recovery_context(RunRecord run, Settings settings, Grant grant) {
  return open_work(state_, std::move(run), std::move(settings), std::move(grant));
}

RuntimeHost::Task<Result<std::shared_ptr<void>>> RuntimeHost::admit_resources(RunRecord run,
                                                                              agent_types::Invocation invocation,
                                                                              async::CancellationToken cancellation) {
  return admit_to_devices(state_, std::move(run), std::move(invocation), std::move(cancellation));
}

}  // namespace kovra::runtime::run_host
