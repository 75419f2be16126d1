#pragma once
// The schema check of a parsed request line: the first admission gate, before `runtime.init`
// and every other gate. The id's length is checked first; then host-only methods are judged by the
// host contract schema alone, every other method by the desktop protocol schema alone, and only a
// yes or no is asked of either. The program and its tests use the same checker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::rpc {

// The one sentence every refused request gets, under code "invalid_request"; the reply answers it as
// "INVALID_REQUEST".
inline constexpr std::string_view kInvalidRequestCode = "invalid_request";
inline constexpr std::string_view kInvalidRequestMessage = "Thông tin gửi tới runtime chưa hợp lệ.";

// A request as the stdio loop parsed it; a line without `params` arrives with null there.
using ParsedRequest = RpcRequest;

// The schema that judges a request: the host contract's, for the methods only the desktop app's
// main process sends, or the desktop protocol's.
enum class Contract : std::uint8_t { desktop, host };

// The host contract schema compiled, with the method names of its `properties.method.enum`. A
// document of one branch per method (as the compiled-in one is) is judged as the desktop protocol
// is: by the request's method's branch alone, compiled on that method's first request.
class HostValidator {
 public:
  // With `compile_now`, fails with code "host_schema" when the schema does not compile; with
  // `compile_on_first_use`, a document of method branches is only indexed here.
  static Result<HostValidator> build(const json::Value& schema,
                                     protocol::WholeDocument whole = protocol::WholeDocument::compile_now);

  bool is_host_method(std::string_view method) const;
  bool accepts(const json::Value& request) const;
  std::optional<protocol::Refusal> refusal(const json::Value& request) const;
  const std::vector<std::string>& methods() const { return methods_; }

 private:
  HostValidator(std::optional<json_schema::Schema> schema, std::optional<protocol::ProtocolValidator> branches,
                std::vector<std::string> methods)
      : schema_(std::move(schema)), branches_(std::move(branches)), methods_(std::move(methods)) {}
  std::optional<json_schema::Schema> schema_;
  std::optional<protocol::ProtocolValidator> branches_;
  std::vector<std::string> methods_;
};

// Checks requests against both schemas, building each validator once, on first use: the host
// validator at the first check, the protocol validator at the first check of a non-host method.
// A host schema that does not compile stops the process with "Runtime host schema"; in a document
// of method branches, a branch that does not compile stops it at its first request with "Protocol
// schema", as the protocol's branches do.
class RequestChecker {
 public:
  using HostSchemaSource = std::function<json::Value()>;
  using ProtocolSource = std::function<const protocol::ProtocolValidator&()>;

  explicit RequestChecker(HostSchemaSource host_schema, ProtocolSource protocol = &protocol::validator);

  // Nothing when the request satisfies the schema of `contract`; otherwise "invalid_request" with
  // the fixed sentence. The params are lent to the check and given back as they were, never copied:
  // they may hold a secret (the database key of `runtime.init`), and a copy would be one more to
  // wipe.
  Result<void> check(ParsedRequest& request, Contract contract) const;
  // The same with the contract the host schema's method names choose.
  Result<void> check(ParsedRequest& request) const;
  Result<void> check(ParsedRequest&& request) const { return check(request); }
  // Where the schema of `contract` refuses the request, for the log; none when it accepts it. The
  // params are lent as to `check`.
  std::optional<protocol::Refusal> refusal(ParsedRequest& request, Contract contract) const;

  // Whether this checker has asked for the protocol validator yet.
  bool protocol_used() const { return protocol_used_.load(std::memory_order_acquire); }

  // Builds the host validator now rather than at the first check, which waits for it meanwhile.
  void prepare() const { (void)host(); }

 private:
  const HostValidator& host() const;

  HostSchemaSource host_schema_;
  ProtocolSource protocol_;
  mutable std::once_flag host_once_;
  mutable std::optional<HostValidator> host_;
  mutable std::atomic<bool> protocol_used_{false};
};

// The request written back as the object the schemas judge: `id`, `method`, `params`, in order.
json::Value request_value(const ParsedRequest& request);

// The program's check: the checker over the compiled-in host contract and desktop protocol, under
// `contract` (the stdio loop's is the one the method's row names). A host contract that does not
// compile stops the process with "Runtime host schema".
Result<void> check_request(ParsedRequest& request, Contract contract);
// The same with the contract the host schema's method names choose.
Result<void> check_request(ParsedRequest& request);
inline Result<void> check_request(ParsedRequest&& request) { return check_request(request); }
// Where the program's check refuses the request under `contract`.
std::optional<protocol::Refusal> refusal(ParsedRequest& request, Contract contract);

// Builds the program's host validator ahead of the first request (from a thread of its own while
// the program starts: the first request is always a host method).
void prepare_request_checks();
// Builds the desktop protocol's validator, and the branch of `method`, ahead of the first request
// under it: a desktop session sends one once `runtime.init` has been answered, and building them
// (reading the whole protocol document) would otherwise hold that request back.
void prepare_protocol_checks(std::string_view method);

}  // namespace kovra::runtime::rpc
