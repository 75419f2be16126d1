// The stores summary of a run's Studio context.

#include "kovra/runtime/studios/store_summary.hpp"

#include <vector>

#include "kovra/runtime/studios/run_context.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_stores/store_schema.hpp"

namespace kovra::runtime::studios {

// Builds the stores part of a run's context: it picks the sqlite keys from the manifest, finds the
// data folder, summarises the stores on the blocking pool and caps the result's size. A manifest
// without sqlite stores, a refused folder path or an exception all give a JSON null, so the caller
// has no error to handle.
async::Task<json::Value> stores_summary(std::shared_ptr<StudioService> service,
                                        std::shared_ptr<services::RuntimeServices> services, std::string install_id,
                                        const studio_contract::StudioManifest& manifest) {
  std::vector<std::string> keys;
  for (const auto& store : manifest.stores) {
    if (store.kind == studio_contract::StudioStoreKind::sqlite) keys.push_back(store.key);
  }
  if (keys.empty()) co_return json::Value(nullptr);
  auto folder = data_dir(*service, install_id);
  if (!folder) co_return json::Value(nullptr);
  // The summary never fails on its own; a pool task that ended by an exception leaves it out.
  try {
    // The task owns its copies of the id, folder and keys, so nothing it reads on the pool thread
    // refers back to the manifest reference or to this coroutine's locals.
    auto summarising = async::run_blocking(services->blocking, [install_id, folder = std::move(*folder),
                                                                keys = std::move(keys)] {
      return studio_stores::store_summaries(install_id, folder, keys);
    });
    auto summary = co_await std::move(summarising);
    co_return cap_value(json::Value(std::move(summary)), kContextDataLimit);
  } catch (const std::exception&) {
  }
  co_return json::Value(nullptr);
}

}  // namespace kovra::runtime::studios
