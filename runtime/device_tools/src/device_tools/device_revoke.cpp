// Withdrawing the device.

#include "kovra/runtime/device_tools/device_revoke.hpp"

#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/store/device_profile_rows.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> handle_device_revoke(OperationContext context, json::Value) {
  // The row goes before the clean-up: a withdrawal whose clean-up stays unconfirmed still leaves
  // nothing lent at the next start.
  auto forget = [](store::Store::Locked& store) { return store::device_profile::delete_profile(store.connection()); };
  auto forgetting =
      store::JobRunner::run(services::store_jobs(*context.services), store::JobKind::transaction, std::move(forget));
  if (auto forgot = co_await std::move(forgetting); !forgot) co_return forgot.error();
  // Linux keeps no screen-sharing restore token, so there is none to forget.
  auto revoking = revoke_device(std::move(context));
  co_return co_await std::move(revoking);
}

}  // namespace kovra::runtime::device_tools
