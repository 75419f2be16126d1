// capabilities.save: what the person lets the agent use.

#include "kovra/runtime/services/capabilities.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

// Rejects unreadable params before any work is queued, then saves off the coroutine through the
// blocking runner and answers with the capabilities the save returned, not those sent.
async::Task<Result<json::Value>> capabilities_save(Context context) {
  auto wanted = services::read_capabilities(context.params);
  if (!wanted) co_return wanted.error();
  auto services = context.services;
  auto record = *wanted;
  // Captured by value, so the job owns what it uses on another thread.
  auto save = [services, record] { return services::save_capabilities(*services, record); };
  auto blocking = services->blocking;
  auto work = async::run_blocking(blocking, std::move(save));
  auto saved = co_await std::move(work);
  if (!saved) co_return saved.error();
  co_return json::Value(services::capabilities_value(*saved));
}

}  // namespace kovra::runtime::transport::handlers
