// The settings and environment methods.

#include "kovra/runtime/studios/settings_methods.hpp"

#include <utility>

#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/studios/set_settings.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/settings_view.hpp"

namespace kovra::runtime::studios {

// Turns settings and environment requests into store jobs: reads run as read jobs, and saving the
// environment runs as a transaction. A settings change is checked for shape here and then passed
// to `set_settings`, which does the saving and publishes the event. Store errors go back to the
// caller as they are.
async::Task<Result<json::Value>> get_settings(std::shared_ptr<services::RuntimeServices> services,
                                              protocol::StudioIdParams params) {
  auto job = [id = std::move(params.id)](store::Store::Locked& store) { return settings_view(store.connection(), id); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
  co_return co_await std::move(reading);
}

async::Task<Result<json::Value>> change_settings(std::shared_ptr<services::RuntimeServices> services,
                                                 protocol::StudioSettingsSet params) {
  std::optional<json::Object> values;
  // An absent `values` and a null one both leave the optional empty, so the stored values are not
  // changed. An empty object is different: it goes on as a change and through the check.
  if (params.values && !params.values->is_null()) {
    // The request check lets only an object or null through; a caller past it gets the same answer.
    if (!params.values->is_object()) co_return rpc::params_invalid(Error::coded("json", "values is not an object"));
    values = std::move(params.values->as_object());
  }
  // The last argument ends up as `caller` in the published event.
  auto setting = set_settings(services::store_jobs(*services), std::move(params.id), std::move(values),
                              std::move(params.desktop), "user");
  co_return co_await std::move(setting);
}

async::Task<Result<json::Value>> set_environment(std::shared_ptr<services::RuntimeServices> services,
                                                 host_contract::StudioEnvironment params) {
  auto job = [params](store::Store::Locked& store) {
    return studios::save_environment(store.connection(), params);
  };
  auto saving = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(job));
  auto saved = co_await std::move(saving);
  // On success there is nothing to return from the store, so the reply is a plain `saved` flag.
  if (!saved) co_return std::move(saved).error();
  json::Object reply;
  reply["saved"] = true;
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
