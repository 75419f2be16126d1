// The draft list method.

#include "kovra/runtime/drafts/draft_list_method.hpp"

#include "kovra/runtime/drafts/draft_entries.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::drafts {

// Answers the draft listing call: the params are decoded first, so a bad call ends before a store
// job starts, and then `list_drafts` runs in a read job.
async::Task<Result<json::Value>> studio_drafts(std::shared_ptr<services::RuntimeServices> services,
                                               json::Value params) {
  auto decoded = studios::decode_params(studios::Params::empty, params);
  if (!decoded) co_return std::move(decoded).error();
  auto list = [](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto items, list_drafts(store));
    // Without drafts `items` is an empty array, not null.
    return json::Value(json::Object{{"items", std::move(items)}});
  };
  auto listing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(list));
  co_return co_await std::move(listing);
}

}  // namespace kovra::runtime::drafts
