// The grant checks of the remote link over the remote store's tables.

#include "kovra/runtime/remote_host/remote_grants.hpp"

#include "kovra/runtime/protocol/permission_bounds.hpp"

namespace kovra::runtime::remote_host {

Result<json::Object> check_permissions(const json::Value& asked, const json::Value& grant) {
  return protocol::permissions_within(asked, grant);
}

}  // namespace kovra::runtime::remote_host
