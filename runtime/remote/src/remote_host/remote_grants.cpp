// The grant checks of the remote link. The comparison itself is the remote store's, which needs it
// for the scope checks of every run a remote command is behind.

#include "kovra/runtime/remote_host/remote_grants.hpp"

#include "kovra/runtime/store/remote_authority.hpp"

namespace kovra::runtime::remote_host {

Result<json::Object> check_permissions(const json::Value& asked, const json::Value& grant) {
  KOVRA_TRY(json::Value within, store::remote::check_permissions(asked, grant));
  return std::move(within.as_object());
}

}  // namespace kovra::runtime::remote_host
