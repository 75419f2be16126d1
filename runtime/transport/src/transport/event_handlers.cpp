// events.list: the events after a cursor, for an app catching up.

#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> events_list(Context context) {
  auto params = rpc::read_params<rpc::params::AfterParams>(context.params);
  if (!params) co_return params.error();
  if (params->after > static_cast<std::uint64_t>(INT64_MAX)) {
    co_return rpc::params_invalid(Error::coded("json", "after"));
  }
  auto after = static_cast<std::int64_t>(params->after);
  auto read = [after](store::Store::Locked& store) { return store::events_after(store, after); };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
  auto events = co_await std::move(work);
  if (!events) co_return events.error();
  co_return json::Value(std::move(*events));
}

}  // namespace kovra::runtime::transport::handlers
