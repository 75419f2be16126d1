// The request check of the stdio loop.

#include "kovra/runtime/rpc/request_check.hpp"

#include "kovra/base/json_schema.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/rpc/method_catalog.hpp"

namespace kovra::runtime::rpc {
namespace {

Error check_failed() { return Error("invalid_request", std::string(kRequestCheckFailed)); }

// Compiled on first use: most processes see one `runtime.init`.
const json_schema::Schema& runtime_init_check() {
  static const json_schema::Schema schema = *json_schema::Schema::compile(host_contract::runtime_init_schema());
  return schema;
}

}  // namespace

Result<void> check_request(const RpcRequest& request) {
  std::size_t id_length = unicode::count_scalars(request.id);
  if (id_length < 1 || id_length > 128) return check_failed();
  if (is_host_method(request.method)) {
    if (!request.params.is_object()) return check_failed();
    if (request.method == "runtime.init" && !runtime_init_check().is_valid(request.params)) return check_failed();
    return {};
  }
  if (!is_protocol_method(request.method)) return check_failed();
  if (!request.params.is_object() && !request.params.is_null()) return check_failed();
  return {};
}

}  // namespace kovra::runtime::rpc
