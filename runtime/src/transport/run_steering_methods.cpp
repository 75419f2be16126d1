// run.input and run.model. Both check the request against the run's live registry entry (or, for
// a run parked for the runtime, its row) with the registry held, then the store: the lock order of
// every method that touches a run.

#include "kovra/runtime/transport/run_steering_methods.hpp"

#include <mutex>

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/activity_records.hpp"
#include "kovra/runtime/services/settings.hpp"
#include "kovra/runtime/session/run_steering.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/transport/params_reader.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

// Carries two kinds of steering request to a run. Each entry point at the end only decodes its
// parameters; queue_input and change_model then do the work synchronously, without suspending
// while a lock is held. A registered run has its input or model change queued. For an unregistered
// run the stored row decides: only the status waiting_runtime lets the request through, and a
// model change is then applied to the run directly by change_parked.
inline constexpr std::string_view kAddKeyFirst = "Thêm API key cho provider trước khi chuyển.";
inline constexpr std::string_view kStayWithProvider = "Khôi phục model trong nhà cung cấp gốc của tác vụ.";
inline constexpr std::string_view kSteeringRunEnding = "Tác vụ đang kết thúc.";

json::Value queued_reply() {
  json::Object out;
  out["queued"] = true;
  return out;
}

Error no_row() { return Error("not_found", "Query returned no rows"); }

// The text is copied into a string because column text belongs to the statement, which is gone
// once this returns. A missing row becomes not_found, so a caller holding a status knows the run
// exists.
Result<std::string> run_status(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT status FROM runs WHERE id=?1", {run_id}));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return no_row();
  return std::string(stmt.column_text(0));
}

Result<json::Value> queue_input(services::RuntimeServices& services, const protocol::RunInputParams& params) {
  const std::string_view kind = protocol::kInputKindNames[static_cast<std::size_t>(params.kind)];
  {
    // A repeat of a request already queued gets the earlier record back, even if the run has since
    // stopped accepting input. The block releases the store before the registry is locked below;
    // keeping it would reverse the lock order.
    auto guard = services.store->lock();
    KOVRA_TRY(auto earlier, store::queued_input(guard, params.run_id, params.client_request_id, kind, params.text));
    if (earlier) return json::Value(std::move(*earlier));
  }
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  auto guard = services.store->lock();
  const auto entry = registry.runs.find(params.run_id);
  if (entry != registry.runs.end()) {
    if (!entry->second.accepting->load()) return rpc::service_error("run_ending");
  } else {
    // A run parked for the runtime takes the input under its stored grant and finds it on resume.
    KOVRA_TRY(const auto status, run_status(guard.connection(), params.run_id));
    // With no registry entry, a stored status of "interrupted" answers run_ended, while an unknown
    // id has already left with not_found from run_status.
    if (status != "waiting_runtime") return rpc::service_error("run_ended");
  }
  KOVRA_TRY(auto queued, store::queue_input(guard, params.run_id, params.client_request_id, kind, params.text));
  return json::Value(std::move(queued));
}

// Whether the runtime can call `provider` at all: a stored key, or for the built-in provider the
// managed session that stands in for one.
bool can_call(const services::Credentials& credentials, std::string_view provider) {
  if (provider == services::settings::kBuiltInProvider) return credentials.has_managed_session();
  return credentials.api_key(provider).has_value();
}

// A run parked for the runtime keeps its provider; its settings change in place.
Result<json::Value> change_parked(services::RuntimeServices& services, const protocol::RunModelParams& params) {
  auto guard = services.store->lock();
  KOVRA_TRY(auto stmt, store::detail::bound(guard.connection(), "SELECT status,provider FROM runs WHERE id=?1",
                                            {std::string_view(params.run_id)}));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return no_row();
  // Both columns are compared before the reset, since their text is not valid after it.
  const bool parked = stmt.column_text(0) == "waiting_runtime";
  const bool same_provider = stmt.column_text(1) == params.settings.provider;
  // Ends the read, so no open statement on the run's row remains when the settings are written
  // through the same guard.
  stmt.reset();
  if (!parked || !same_provider) return Error("model_change_refused", std::string(kStayWithProvider));
  KOVRA_TRY_VOID(session::apply_settings_to_run(guard, params.run_id, params.settings));
  return queued_reply();
}

Result<json::Value> change_model(services::RuntimeServices& services, const protocol::RunModelParams& params) {
  KOVRA_TRY_VOID(services::settings::check_model_choice(params.settings));
  if (!can_call(services.credentials, params.settings.provider)) {
    return Error("api_key_missing", std::string(kAddKeyFirst));
  }
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(params.run_id);
  // The registry stays locked during this call, so a run cannot be registered between the failed
  // lookup and the change to its row.
  if (entry == registry.runs.end()) return change_parked(services, params);
  const auto& run = entry->second;
  // Tested before the accepting flag, so a cancelled run that has also stopped accepting reports
  // run_stopping and not run_ending.
  if (run.cancellation.is_cancelled()) return rpc::service_error("run_stopping");
  if (!run.accepting->load()) return Error("run_ending", std::string(kSteeringRunEnding));
  {
    // This guard covers only the queueing. record_activity below is handed the store itself rather
    // than the guard, so the guard has to be gone by then.
    auto guard = services.store->lock();
    services.conversation_changes.fetch_add(1);
    KOVRA_TRY_VOID(session::queue_model(guard, params.run_id, params.settings));
  }
  const std::optional<std::string> detail{std::string(session::kModelSwitchDetail)};
  KOVRA_TRY_VOID(run_host::record_activity(*services.store, run.conversation_id, params.run_id, "model_switch",
                                           session::kModelSwitchTitle, detail));
  return queued_reply();
}

}  // namespace

async::Task<Result<json::Value>> run_input(Context context) {
  auto params = read_params<protocol::RunInputParams>(context.params);
  if (!params) co_return params.error();
  co_return queue_input(*context.services, *params);
}

async::Task<Result<json::Value>> run_model(Context context) {
  auto params = read_params<protocol::RunModelParams>(context.params);
  if (!params) co_return params.error();
  co_return change_model(*context.services, *params);
}

}  // namespace kovra::runtime::transport::handlers
