// Building what leaves for one relay request.

#include "kovra/remote_relay/signed_request.hpp"

namespace kovra::remote_relay {

std::string request_target(std::string_view path) { return "/remote" + std::string(path); }

Result<HttpRequest> prepare_request(const SignedRequest&, std::string_view, const DeviceKey*,
                                    std::chrono::system_clock::time_point) {
  return Error::coded("remote_unavailable");
}

}  // namespace kovra::remote_relay
