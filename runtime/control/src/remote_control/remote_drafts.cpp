// Remote drafts; the store work lands with the drafts module of the store.

#include "kovra/runtime/remote_control/remote_drafts.hpp"

namespace kovra::runtime::remote_host::control {

async::Task<Result<json::Value>> handle_draft(std::shared_ptr<RemoteHost>, std::string, json::Object) {
  co_return Error::coded("feature_unavailable");
}

async::Task<Result<json::Value>> import_drafts(std::shared_ptr<RemoteHost>, host_contract::RemoteDraftsImport) {
  co_return Error::coded("feature_unavailable");
}

async::Task<Result<void>> clear_cache(std::shared_ptr<RemoteHost>) { co_return Error::coded("feature_unavailable"); }

async::Task<Result<json::Value>> close_host(std::shared_ptr<RemoteHost>) {
  co_return Error::coded("feature_unavailable");
}

}  // namespace kovra::runtime::remote_host::control
