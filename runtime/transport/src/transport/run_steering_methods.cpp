// run.input and run.model. Both check the request against the run's live registry entry (or, for
// a run parked for the runtime, its row) from inside one job of the store: the registry is looked
// at under the store's hold and let go before the job commits, the order of every job that looks
// at it.

#include "kovra/runtime/transport/run_steering_methods.hpp"

#include <mutex>

#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/run_steering.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

inline constexpr std::string_view kAddKeyFirst = "Thêm API key cho provider trước khi chuyển.";
inline constexpr std::string_view kStayWithProvider = "Khôi phục model trong nhà cung cấp gốc của tác vụ.";
inline constexpr std::string_view kSteeringRunEnding = "Tác vụ đang kết thúc.";
constexpr std::string_view kNoRows = "Query returned no rows";

Result<std::string> run_status(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto status, store::run_status_of(db, run_id));
  if (!status) return Error::coded("not_found", kNoRows);
  return std::move(*status);
}

// The registry entry's view of a run: none when it is not registered.
struct Live {
  bool accepting = false;
  bool cancelled = false;
  std::string conversation_id;
};

std::optional<Live> live_run(services::ActiveRuns& registry, const std::string& run_id) {
  std::lock_guard held(registry.lock);
  const auto entry = registry.runs.find(run_id);
  if (entry == registry.runs.end()) return std::nullopt;
  const auto& run = entry->second;
  return Live{run.accepting->load(), run.cancellation.is_cancelled(), run.conversation_id};
}

Result<json::Value> queue_input(store::Store::Locked& store, services::ActiveRuns& registry,
                                const protocol::RunInputParams& params) {
  const std::string_view kind = protocol::kInputKindNames[static_cast<std::size_t>(params.kind)];
  KOVRA_TRY(auto earlier, store::queued_input(store, params.run_id, params.client_request_id, kind, params.text));
  if (earlier) return json::Value(std::move(*earlier));
  if (const auto live = live_run(registry, params.run_id)) {
    if (!live->accepting) return rpc::service_error("run_ending");
  } else {
    // A run parked for the runtime takes the input under its stored grant and finds it on resume.
    KOVRA_TRY(const auto status, run_status(store.connection(), params.run_id));
    if (status != store::run_status_text(store::RunStatus::waiting_runtime)) return rpc::service_error("run_ended");
  }
  KOVRA_TRY(auto queued, store::queue_input(store, params.run_id, params.client_request_id, kind, params.text));
  return json::Value(std::move(queued));
}

// Whether the runtime can call `provider` at all: a stored key, or for the built-in provider the
// managed session that stands in for one.
bool can_call(const services::Credentials& credentials, std::string_view provider) {
  if (provider == store::settings::kBuiltInProvider) return credentials.has_managed_session();
  return credentials.api_key(provider).has_value();
}

// A run parked for the runtime keeps its provider; its settings change in place.
Result<json::Value> change_parked(store::Store::Locked& store, const protocol::RunModelParams& params) {
  KOVRA_TRY(const auto run, store::run_status_and_provider(store.connection(), params.run_id));
  if (!run) return Error::coded("not_found", kNoRows);
  const bool parked = run->status == store::run_status_text(store::RunStatus::waiting_runtime);
  const bool same_provider = run->provider == params.settings.provider;
  if (!parked || !same_provider) return Error::coded("model_change_refused", kStayWithProvider);
  KOVRA_TRY_VOID(store::apply_settings_to_run(store, params.run_id, params.settings));
  return flag_reply("queued", true);
}

Result<json::Value> change_model(store::Store::Locked& store, store::EventFeed& feed,
                                 services::RuntimeServices& services, const protocol::RunModelParams& params) {
  const auto live = live_run(services.run_control.active_runs, params.run_id);
  if (!live) return change_parked(store, params);
  if (live->cancelled) return rpc::service_error("run_stopping");
  if (!live->accepting) return Error::coded("run_ending", kSteeringRunEnding);
  services.conversation_changes.fetch_add(1);
  KOVRA_TRY_VOID(store::queue_model(store, params.run_id, params.settings));
  const std::optional<std::string> detail{std::string(store::kModelSwitchDetail)};
  KOVRA_TRY_VOID(store::record_activity(store, feed, live->conversation_id, params.run_id, "model_switch",
                                           store::kModelSwitchTitle, detail));
  return flag_reply("queued", true);
}

}  // namespace

async::Task<Result<json::Value>> run_input(Context context) {
  auto params = rpc::read_params<protocol::RunInputParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  auto work = [services, p = std::move(*params)](store::Store::Locked& store) {
    return queue_input(store, services->run_control.active_runs, p);
  };
  auto queueing = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  co_return co_await std::move(queueing);
}

async::Task<Result<json::Value>> run_model(Context context) {
  auto params = rpc::read_params<protocol::RunModelParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  if (auto chosen = store::settings::check_model_choice(params->settings); !chosen) co_return chosen.error();
  if (!can_call(services->credentials, params->settings.provider)) {
    co_return Error::coded("api_key_missing", kAddKeyFirst);
  }
  auto work = [services, p = std::move(*params)](store::Store::Locked& store, store::EventFeed& feed) {
    return change_model(store, feed, *services, p);
  };
  auto changed = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  co_return co_await std::move(changed);
}

}  // namespace kovra::runtime::transport::handlers
