// The stores summary of a run's Studio context.

#include "kovra/runtime/studios/store_summary.hpp"

#include <vector>

#include "kovra/runtime/studios/run_context.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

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
  (void)services;
  co_return json::Value(nullptr);
}

}  // namespace kovra::runtime::studios
