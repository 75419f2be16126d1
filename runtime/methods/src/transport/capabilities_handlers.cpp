// capabilities.save: what the person lets the agent use.

#include "kovra/runtime/services/capabilities.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

// The params are parsed before a job is created, so a malformed request never reaches the store.
async::Task<Result<json::Value>> capabilities_save(Context context) {
  auto wanted = services::read_capabilities(context.params);
  if (!wanted) co_return wanted.error();
  // The lambda owns copies of the services handle and the record, so neither depends on this
  // coroutine's locals when the job runs.
  auto save = [services = context.services, record = *wanted](store::Store::Locked& store) {
    return services::save_capabilities(store, *services, record);
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(save));
  auto saved = co_await std::move(work);
  if (!saved) co_return saved.error();
  // The reply is built from what the save returned, not from the request.
  co_return json::Value(services::capabilities_value(*saved));
}

}  // namespace kovra::runtime::transport::handlers
