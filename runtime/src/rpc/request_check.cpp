// The request check of the stdio loop.

#include "kovra/runtime/rpc/request_check.hpp"

#include "kovra/base/json_schema.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/host_contract/managed_session.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/host_contract/update_guard.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/rpc/method_catalog.hpp"

namespace kovra::runtime::rpc {
namespace {

Error check_failed() { return Error("invalid_request", std::string(kRequestCheckFailed)); }

// Compiled on first use: most processes see one `runtime.init`.
const json_schema::Schema& runtime_init_check() {
  static const json_schema::Schema schema = *json_schema::Schema::compile(host_contract::runtime_init_schema());
  return schema;
}

const json_schema::Schema& update_guard_check() {
  static const json_schema::Schema schema = *json_schema::Schema::compile(host_contract::update_guard_schema());
  return schema;
}

const json_schema::Schema& managed_session_check() {
  static const json_schema::Schema schema = *json_schema::Schema::compile(host_contract::managed_session_schema());
  return schema;
}

// The params schema of a host method whose record this build declares; null for the others.
const json_schema::Schema* host_params_check(std::string_view method) {
  if (method == "runtime.init") return &runtime_init_check();
  if (method == "updates.guard") return &update_guard_check();
  if (method == "managed.session") return &managed_session_check();
  return nullptr;
}

}  // namespace

Result<void> check_request(const RpcRequest& request) {
  std::size_t id_length = unicode::count_scalars(request.id);
  if (id_length < 1 || id_length > 128) return check_failed();
  if (is_host_method(request.method)) {
    if (!request.params.is_object()) return check_failed();
    const auto* schema = host_params_check(request.method);
    if (schema != nullptr && !schema->is_valid(request.params)) return check_failed();
    return {};
  }
  if (!is_protocol_method(request.method)) return check_failed();
  const ParsedRequest parsed{request.id, request.method, request.params};
  if (!protocol::validator().accepts(request_value(parsed))) return check_failed();
  return {};
}

}  // namespace kovra::runtime::rpc
