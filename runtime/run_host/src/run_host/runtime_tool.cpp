// The runtime's tool object for the question to the person and the device tools.

#include "kovra/runtime/run_host/runtime_tool.hpp"

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/computer/device_capabilities.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/observation_images.hpp"
#include "kovra/runtime/run_host/user_questions.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/journal/invocation_moves.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;
using Services = std::shared_ptr<services::RuntimeServices>;
namespace device_error = tools_common::device_error;

bool observation_tool(std::string_view tool) { return tool == "browser_observe" || tool == "desktop_observe"; }
bool action_tool(std::string_view tool) { return tool == "browser_action" || tool == "desktop_action"; }

json::Value grant_changed_result(const Error& error) {
  return json::Value(json::Object{{"status", "rejected"},
                                  {"outcome", "rejected"},
                                  {"executed", false},
                                  {"code", "grant_changed"},
                                  {"reason", error.message},
                                  {"instruction", kGrantChangedInstruction}});
}

// A desktop tool the device check refused: nothing reached the screen. A setup failure keeps its
// code, title and message for the person; any other refusal its code and text.
json::Value device_refusal(const Error& error) {
  json::Object out{{"status", "rejected"}, {"outcome", "rejected"}, {"executed", false}, {"code", error.code}};
  if (rpc::is_observation_failure(error)) {
    for (const char* member : {"source", "title", "detail"}) {
      if (const auto* v = error.params->if_contains(member)) out[member] = *v;
    }
    out["message"] = error.message;
  } else {
    out["reason"] = error.message;
  }
  return json::Value(std::move(out));
}

// A device setup failure raised while the tool ran: the model is told the code and the person's
// text; the title and detail stay with the app.
json::Value setup_failure_result(const Error& error) {
  return json::Value(json::Object{
      {"outcome", "rejected"}, {"executed", false}, {"code", error.code}, {"reason", error.message}});
}

json::Value observation_failed_result(std::string_view tool) {
  return json::Value(json::Object{{"status", "failed"},
                                  {"outcome", "failed"},
                                  {"code", "observation_failed"},
                                  {"source", tool == "browser_observe" ? "browser" : "desktop"},
                                  {"instruction", kObservationInstruction}});
}

// Whether the result asks the person something: only the JSON value true counts.
bool asks_person(const json::Value& data) {
  const auto* fields = data.if_object();
  const auto* flag = fields != nullptr ? fields->if_contains("needs_user") : nullptr;
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

json::Value prompt_in(const json::Value& data) {
  const auto* prompt = data.as_object().if_contains("prompt");
  return prompt != nullptr ? *prompt : json::Value(nullptr);
}

// The run's settings as its configuration stores them; a missing or unreadable record fails.
Task<Result<agent_types::settings::Settings>> run_settings(Services services, std::string run_id) {
  auto read = [run_id = std::move(run_id)](store::Store::Locked& store) -> Result<agent_types::settings::Settings> {
    return store::recorded_run_settings(store.connection(), run_id);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
}

// The desktop tools act only when the device check passes; other tools need none. A run that
// passed it uses the screen from then on, which its end gives back.
Task<Result<void>> device_ready(Services services, tools::ToolFamily family, std::string conversation_id,
                                std::string run_id, agent_core::ports::ExecuteContext context) {
  if (family != tools::ToolFamily::DesktopObserve && family != tools::ToolFamily::DesktopAction) co_return ok();
  co_return co_await computer::evaluate(std::move(services), std::move(conversation_id), std::move(run_id),
                                        std::move(context));
}

// The person is asked only while the run may still act under the grant the call was planned
// under; the question's invocation then executes as any other tool's does.
Task<Result<void>> begin_question(Services services, std::string run_id, std::string invocation_id,
                                  std::uint64_t grant_revision) {
  auto work = [run_id = std::move(run_id), invocation_id = std::move(invocation_id),
               grant_revision](store::Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(
        store::dispatch_authority::recheck_in_transaction(store, run_id, static_cast<std::uint32_t>(grant_revision)));
    return journal::invocation::begin(store, invocation_id);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
}

bool surface_family(tools::ToolFamily family) {
  switch (family) {
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction:
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction: return true;
    default: return false;
  }
}

// A browser or desktop call's arguments are checked before anything else: a malformed batch is
// the model's to mend, and both surfaces refuse it alike. Asking the person to share the screen
// for it would ask for nothing.
std::optional<Error> surface_arguments_refused(const tools::ToolSpec& spec, const json::Value& arguments) {
  if (!surface_family(spec.family)) return std::nullopt;
  return spec.validate(arguments);
}

Task<Result<ToolResult>> run_tool(std::shared_ptr<const tools::ToolSpec> spec,
                                  std::shared_ptr<agent_core::ports::Tool> back_end, Services services,
                                  agent_types::Invocation call, agent_core::ports::ExecuteContext context) {
  // Settings are read before the tool acts: a run whose settings do not read fails its call
  // without an effect, rather than after one.
  auto settings = co_await run_settings(services, call.run_id);
  if (!settings) co_return std::move(settings).error();
  const std::string conversation_id = call.session_id;
  const std::string run_id = call.run_id;
  const std::string invocation_id = call.id;
  json::Value data;
  std::optional<Error> refused = back_end ? surface_arguments_refused(*spec, call.arguments) : std::nullopt;
  if (refused) {
    // A refusal before dispatch keeps its own shape: the problem is its evidence, not its data.
    if (auto rejection = agent_core::invocation::RejectedBeforeDispatch::from(*refused)) co_return rejection->result();
    auto converted = co_await execution_error_result(services, spec->name, invocation_id, std::move(*refused));
    if (!converted) co_return std::move(converted).error();
    data = std::move(*converted);
  } else if (!back_end) {
    auto begun = co_await begin_question(services, run_id, invocation_id, call.grant_revision);
    if (begun) {
      data = question_data(call.arguments);
    } else {
      auto converted = co_await execution_error_result(services, spec->name, invocation_id, std::move(begun).error());
      if (!converted) co_return std::move(converted).error();
      data = std::move(*converted);
    }
  } else if (auto ready = co_await device_ready(services, spec->family, conversation_id, run_id, context); !ready) {
    // A database failure, or the caller's cancellation of the wait for the person, fails the call.
    if (sqlite::kErrorCode == ready.error().code || ready.error().code == agent_core::coordinator::kCancelled) {
      co_return std::move(ready).error();
    }
    data = device_refusal(ready.error());
  } else {
    auto done = co_await back_end->execute(std::move(call), context);
    if (done) {
      auto settled = co_await settle_images(services, spec, conversation_id, run_id, std::move(*done),
                                            settings->supports_vision);
      if (!settled) co_return std::move(settled).error();
      if (!asks_person(settled->data)) co_return std::move(*settled);
      data = result_value(*settled);
    } else {
      auto converted = co_await execution_error_result(services, spec->name, invocation_id, std::move(done).error());
      if (!converted) co_return std::move(converted).error();
      data = std::move(*converted);
    }
  }
  if (asks_person(data)) {
    auto answered = co_await ask_person(services, conversation_id, run_id, prompt_in(data), context);
    if (!answered) co_return std::move(answered).error();
  }
  co_return tool_result_from_value(with_outcome(std::move(data)));
}

Task<Result<std::optional<ToolResult>>> wrapped_preflight(std::shared_ptr<agent_core::ports::Tool> back_end,
                                                           agent_types::Invocation call) {
  co_return co_await back_end->preflight(std::move(call));
}

Task<Result<void>> wrapped_end_run(std::shared_ptr<agent_core::ports::Tool> back_end, std::string run_id) {
  co_return co_await back_end->end_run(std::move(run_id));
}

Task<Result<std::optional<ToolResult>>> nothing_to_check() { co_return std::optional<ToolResult>(); }
Task<Result<void>> nothing_held() { co_return ok(); }

}  // namespace

std::optional<Result<json::Value>> convert_execution_error(std::string_view tool, const Error& error) {
  using Out = std::optional<Result<json::Value>>;
  if (error.code == sqlite::kErrorCode) return Out(error);
  if (agent_core::invocation::JournalUnavailable::is(error)) return Out(error);
  if (auto refusal = agent_core::invocation::RejectedBeforeDispatch::from(error)) {
    auto result = refusal->result();
    if (result.data.is_object()) result.data.as_object()["evidence"] = result.evidence;
    return Out(std::move(result.data));
  }
  if (store::dispatch_authority::is_grant_changed(error)) return Out(grant_changed_result(error));
  if (action_tool(tool)) return std::nullopt;
  if (auto rejected = device_error::Rejected::from(error); rejected && !observation_tool(tool)) {
    return Out(device_error::response(rejected->message));
  }
  if (auto observation = device_error::ObservationRejected::from(error)) return Out(observation->response());
  if (auto failed = device_error::ObservationFailed::from(error)) return Out(failed->response());
  if (rpc::is_observation_failure(error)) return Out(setup_failure_result(error));
  if (observation_tool(tool)) return Out(observation_failed_result(tool));
  return std::nullopt;
}

Task<Result<json::Value>> execution_error_result(Services services, std::string tool, std::string invocation_id,
                                                 Error error) {
  if (auto decided = convert_execution_error(tool, error)) co_return std::move(*decided);
  auto settle = [invocation_id = std::move(invocation_id), error = std::move(error)](store::Store::Locked& store) {
    return journal::failure_result(store, invocation_id, error);
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(settle));
}

json::Value with_outcome(json::Value data) {
  if (data.is_null()) return json::Value(json::Object{{"outcome", "succeeded"}});
  auto* fields = data.if_object();
  if (fields == nullptr) return data;
  if (const auto* outcome = fields->if_contains("outcome"); outcome != nullptr && !outcome->is_null()) return data;
  const auto* executed = fields->if_contains("executed");
  const bool refused = executed != nullptr && executed->is_bool() && !executed->get_bool();
  (*fields)["outcome"] = refused ? "rejected" : "succeeded";
  return data;
}

RuntimeTool::RuntimeTool(tools::ToolSpec spec, std::shared_ptr<agent_core::ports::Tool> back_end, Services services)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      back_end_(std::move(back_end)),
      services_(std::move(services)) {}

Task<Result<ToolResult>> RuntimeTool::execute(agent_types::Invocation invocation,
                                              agent_core::ports::ExecuteContext context) {
  return run_tool(spec_, back_end_, services_, std::move(invocation), std::move(context));
}

Task<Result<std::optional<ToolResult>>> RuntimeTool::preflight(agent_types::Invocation invocation) {
  if (!back_end_) return nothing_to_check();
  return wrapped_preflight(back_end_, std::move(invocation));
}

Task<bool> RuntimeTool::has_run_cleanup(std::string run_id) {
  auto back_end = back_end_;
  if (!back_end) co_return false;
  co_return co_await back_end->has_run_cleanup(std::move(run_id));
}

Task<Result<void>> RuntimeTool::end_run(std::string run_id) {
  if (!back_end_) return nothing_held();
  return wrapped_end_run(back_end_, std::move(run_id));
}

}  // namespace kovra::runtime::run_host
