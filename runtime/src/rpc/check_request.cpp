/*
 * Judges each request with one of two JSON Schema validators, chosen by the method name, and
 * answers every refusal with the same error. The host validator is built once, on the first check,
 * because it also holds the method names that decide the choice. Other methods, unknown ones
 * included, go to the protocol validator, whose source is called only for them.
 */
#include "kovra/runtime/rpc/check_request.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kovra::runtime::rpc {

namespace {

// Reads the strings of `properties.method.enum`. A schema without that path gives an empty list,
// and then no method counts as a host method.
std::vector<std::string> host_method_names(const json::Value& schema) {
  std::vector<std::string> names;
  const auto* root = schema.if_object();
  const auto* props = root != nullptr ? root->if_contains("properties") : nullptr;
  const auto* method = props != nullptr && props->is_object() ? props->get_object().if_contains("method") : nullptr;
  const auto* values = method != nullptr && method->is_object() ? method->get_object().if_contains("enum") : nullptr;
  if (values == nullptr || !values->is_array()) return names;
  for (const auto& v : values->get_array())
    if (v.is_string()) names.emplace_back(v.get_string());
  return names;
}

}  // namespace

// The names come from the same schema that is compiled, so the choice of validator and the
// validation cannot disagree.
Result<HostValidator> HostValidator::build(const json::Value& schema) {
  auto compiled = json_schema::Schema::compile(schema);
  if (!compiled) return Error("host_schema", compiled.error().message);
  return HostValidator(std::move(compiled).value(), host_method_names(schema));
}

bool HostValidator::is_host_method(std::string_view method) const {
  return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

bool HostValidator::accepts(const json::Value& request) const { return schema_.is_valid(request); }

json::Value request_value(const ParsedRequest& request) {
  json::Object out;
  out.reserve(3);
  out.emplace("id", request.id);
  out.emplace("method", request.method);
  out.emplace("params", request.params);
  return out;
}

RequestChecker::RequestChecker(HostSchemaSource host_schema, ProtocolSource protocol)
    : host_schema_(std::move(host_schema)), protocol_(std::move(protocol)) {}

const HostValidator& RequestChecker::host() const {
  // Threads that arrive during the first build wait for it, and later calls reuse the result. A
  // schema that does not compile ends the process, so `host_` holds a value whenever the reference
  // is returned.
  std::call_once(host_once_, [this] {
    auto built = HostValidator::build(host_schema_());
    if (!built) {
      std::fprintf(stderr, "Runtime host schema: %s\n", built.error().message.c_str());
      std::abort();
    }
    host_ = std::move(built).value();
  });
  return *host_;
}

Result<void> RequestChecker::check(const ParsedRequest& request) const {
  const json::Value value = request_value(request);
  const HostValidator& hosts = host();
  bool ok = false;
  if (hosts.is_host_method(request.method)) {
    ok = hosts.accepts(value);
  } else {
    // Set before the validator is fetched, so it records that the protocol side was needed even if
    // the request is then refused.
    protocol_used_.store(true, std::memory_order_release);
    ok = protocol_().accepts(value);
  }
  if (ok) return {};
  return Error(std::string(kInvalidRequestCode), std::string(kInvalidRequestMessage));
}

}  // namespace kovra::runtime::rpc
