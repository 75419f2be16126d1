// The request check of the stdio loop.

#include "kovra/runtime/rpc/request_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/host_contract/schema.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/rpc/method_catalog.hpp"

namespace kovra::runtime::rpc {
namespace {

// One error for every refusal: the caller cannot tell a bad id from an unknown method or a schema
// mismatch.
Error check_failed() { return Error("invalid_request", std::string(kRequestCheckFailed)); }

// Compiled on the first host request: most processes see `runtime.init` first.
const HostValidator& host_validator() {
  // A function-local static is initialized once even when several threads arrive together. A
  // schema that does not compile ends the process.
  static const HostValidator validator = [] {
    auto built = HostValidator::build(host_contract::host_schema());
    if (!built) {
      std::fprintf(stderr, "Runtime host schema: %s\n", built.error().message.c_str());
      std::abort();
    }
    return std::move(built).value();
  }();
  return validator;
}

}  // namespace

Result<void> check_request(const RpcRequest& request) {
  // The length counts Unicode scalars, not bytes: 128 two-byte letters pass although they take 256
  // bytes, and 129 do not.
  std::size_t id_length = unicode::count_scalars(request.id);
  if (id_length < 1 || id_length > 128) return check_failed();
  if (is_host_method(request.method)) {
    if (!host_validator().accepts(request_value(request))) return check_failed();
    return {};
  }
  // An unknown method is refused by name, before the protocol validator is asked for.
  if (!is_protocol_method(request.method)) return check_failed();
  if (!protocol::validator().accepts(request_value(request))) return check_failed();
  return {};
}

}  // namespace kovra::runtime::rpc
