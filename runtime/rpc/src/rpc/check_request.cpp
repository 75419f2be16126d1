// The request check: the id's length, then the host contract or the desktop protocol schema.

#include "kovra/runtime/rpc/check_request.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/host_contract/schema.hpp"

namespace kovra::runtime::rpc {

namespace {

// Judges a request against either the host schema or the desktop protocol schema and says where it
// breaks the one chosen. The method names listed under `properties.method.enum` of the host schema
// decide which applies when the caller names no contract. RequestChecker builds its HostValidator
// once, on first need, and lends the request's params to a Judged value for each judgement. The
// free functions at the end pass requests to one checker shared by the whole process.
std::vector<std::string> host_method_names(const json::Value& schema) {
  std::vector<std::string> names;
  const auto* root = schema.if_object();
  const auto* props = root != nullptr ? root->if_contains("properties") : nullptr;
  const auto* method = props != nullptr && props->is_object() ? props->get_object().if_contains("method") : nullptr;
  const auto* values = method != nullptr && method->is_object() ? method->get_object().if_contains("enum") : nullptr;
  // A schema without this list gives no names, so `is_host_method` is false for every method and
  // the checker picks the desktop contract.
  if (values == nullptr || !values->is_array()) return names;
  for (const auto& v : values->get_array())
    if (v.is_string()) names.emplace_back(v.get_string());
  return names;
}

}  // namespace

Result<HostValidator> HostValidator::build(const json::Value& schema, protocol::WholeDocument whole) {
  std::optional<protocol::ProtocolValidator> branches;
  if (auto indexed = protocol::ProtocolValidator::build(schema, protocol::WholeDocument::compile_on_first_use)) {
    branches = std::move(indexed).value();
  }
  std::optional<json_schema::Schema> compiled;
  // At least one of the two validators exists after this: the whole schema is compiled here when
  // asked for, or when the branches could not be built. `accepts` and `refusal` dereference
  // `schema_` without a test and rely on that.
  if (whole == protocol::WholeDocument::compile_now || !branches) {
    auto built = json_schema::Schema::compile(schema);
    if (!built) return Error::coded("host_schema", built.error().message);
    compiled = std::move(built).value();
  }
  return HostValidator(std::move(compiled), std::move(branches), host_method_names(schema));
}

bool HostValidator::is_host_method(std::string_view method) const {
  return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

bool HostValidator::accepts(const json::Value& request) const {
  return branches_ ? branches_->accepts(request) : schema_->is_valid(request);
}

std::optional<protocol::Refusal> HostValidator::refusal(const json::Value& request) const {
  if (branches_) return branches_->refusal(request);
  return protocol::refusal(*schema_, request);
}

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
  // Concurrent first callers wait here for one build. A host schema that does not build ends the
  // process, so the dereference below always finds a validator.
  std::call_once(host_once_, [this] {
    auto built = HostValidator::build(host_schema_(), protocol::WholeDocument::compile_on_first_use);
    if (!built) {
      std::fprintf(stderr, "Runtime host schema: %s\n", built.error().message.c_str());
      std::abort();
    }
    host_ = std::move(built).value();
  });
  return *host_;
}

namespace {

// The request as the schemas judge it, holding the request's own params while it lives: they are
// moved in (in their own storage, so nothing is copied) and moved back when it is dropped.
class Judged {
 public:
  // The object takes the storage of the params because a move between different storages would
  // copy them. `request.params` is moved from until the destructor runs, so read the params
  // through `value()` meanwhile.
  explicit Judged(ParsedRequest& request) : request_(request), value_(json::Object(request.params.storage())) {
    auto& object = value_.as_object();
    object.reserve(3);
    object.emplace("id", request.id);
    object.emplace("method", request.method);
    // This is the last insertion, so the pointer into the object stays valid for the destructor.
    params_ = &object.emplace("params", std::move(request.params)).first->value();
  }
  // Runs on every way out of `check` and `refusal`, so the caller has its params back whether the
  // request was accepted or refused.
  ~Judged() { request_.params = std::move(*params_); }
  Judged(const Judged&) = delete;
  Judged& operator=(const Judged&) = delete;

  const json::Value& value() const { return value_; }

 private:
  ParsedRequest& request_;
  json::Value value_;
  json::Value* params_ = nullptr;
};

// Counts Unicode scalars, not bytes: an id of 128 four-byte characters is 512 bytes long and still
// fits, while an empty id does not.
bool id_fits(const ParsedRequest& request) {
  const std::size_t id_length = unicode::count_scalars(request.id);
  return id_length >= 1 && id_length <= 128;
}

}  // namespace

Result<void> RequestChecker::check(ParsedRequest& request) const {
  // Tested before `host()` so that a bad id is refused without building the host schema. The
  // overload below tests again because callers that already know the contract enter there.
  if (!id_fits(request)) return Error::coded(kInvalidRequestCode, kInvalidRequestMessage);
  return check(request, host().is_host_method(request.method) ? Contract::host : Contract::desktop);
}

Result<void> RequestChecker::check(ParsedRequest& request, Contract contract) const {
  if (!id_fits(request)) return Error::coded(kInvalidRequestCode, kInvalidRequestMessage);
  const HostValidator& hosts = host();
  const Judged judged(request);
  bool ok = false;
  if (contract == Contract::host) {
    ok = hosts.accepts(judged.value());
  } else {
    protocol_used_.store(true, std::memory_order_release);
    ok = protocol_().accepts(judged.value());
  }
  if (ok) return {};
  return Error::coded(kInvalidRequestCode, kInvalidRequestMessage);
}

// Judges by the schema alone, without the id length test that `check` makes first.
std::optional<protocol::Refusal> RequestChecker::refusal(ParsedRequest& request, Contract contract) const {
  const HostValidator& hosts = host();
  const Judged judged(request);
  if (contract == Contract::host) return hosts.refusal(judged.value());
  protocol_used_.store(true, std::memory_order_release);
  return protocol_().refusal(judged.value());
}

namespace {

const RequestChecker& program_checker() {
  // Made on the first call; initialization of a function's static is thread-safe, and the host
  // schema itself is still not read until `host()` needs it.
  static const RequestChecker checker([] { return host_contract::host_schema(); });
  return checker;
}

}  // namespace

Result<void> check_request(ParsedRequest& request, Contract contract) {
  return program_checker().check(request, contract);
}

Result<void> check_request(ParsedRequest& request) { return program_checker().check(request); }

std::optional<protocol::Refusal> refusal(ParsedRequest& request, Contract contract) {
  return program_checker().refusal(request, contract);
}

void prepare_request_checks() { program_checker().prepare(); }

void prepare_protocol_checks(std::string_view method) { protocol::validator().prepare(method); }

}  // namespace kovra::runtime::rpc
