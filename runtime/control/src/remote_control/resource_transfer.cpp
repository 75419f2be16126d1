// Resource transfers (not built yet: every transfer refuses).

#include "kovra/runtime/remote_control/resource_transfer.hpp"

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host::control {

// For host h1, conversation c2 and resource r3 this gives
// "/hosts/h1/conversations/c2/resources/r3". `preview` plays no part in the path.
std::string resource_path(const ResourceRequest& request) {
  return "/hosts/" + request.host_id + "/conversations/" + request.conversation_id + "/resources/" +
         request.resource_id;
}

std::string resource_key(std::string_view base, const ResourceRequest& request) {
  std::string text(base);
  text += resource_path(request);
  // Preview and full content share one path, so the suffix is what keeps their keys apart.
  text += request.preview ? ":preview" : ":content";
  return sha256_hex(text);
}

async::Task<Result<json::Value>> fetch_resource(std::shared_ptr<RemoteHost>, std::string, std::string, std::string,
                                                std::string, bool) {
  co_return Error::coded("feature_unavailable");
}

}  // namespace kovra::runtime::remote_host::control
