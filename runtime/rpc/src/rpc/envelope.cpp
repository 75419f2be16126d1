// Request parsing and the reply builders of the desktop wire.

#include "kovra/runtime/rpc/envelope.hpp"

#include <array>
#include <memory>

#include "kovra/base/json_node.hpp"

namespace kovra::runtime::rpc {
namespace {

constexpr std::array<std::string_view, 6> kCodeTexts = {
    "CLIENT_UPDATE_REQUIRED", "INIT_FAILED", "INTERNAL_ERROR", "INVALID_REQUEST", "NOT_INITIALIZED", "RUNTIME_ERROR",
};

// Codes of the failure kinds the reply builder writes specially. They never reach a reply as such.
constexpr std::string_view kInternalCode = "rpc_internal_error";
constexpr std::string_view kObservationMarker = "observation_failure";
// How an agent refusal names its type among its fields (agent_core's failure::kTypeKey and
// engine::kAgentRefusal).
constexpr std::string_view kFailureTypeKey = "failure_type";
constexpr std::string_view kAgentRefusalType = "AgentRefusal";
// A request line that does not read as one.
constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kUnreadableRequest = "unreadable request";

bool is_agent_refusal(const Error& error) {
  const auto* type = error.params->if_contains(kFailureTypeKey);
  return type != nullptr && type->is_string() && type->get_string() == kAgentRefusalType;
}

}  // namespace

std::string_view code_text(ErrorCode code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

Error service_error(Error::Code code, json::Object params) {
  return Error::coded(code, code.text(), std::move(params));
}

Error service_error(Error::Code code, const json::Value& params) {
  if (const auto* object = params.if_object()) return service_error(code, *object);
  return service_error(code, json::Object{});
}

bool is_service_error(const Error& error) {
  // An agent refusal carries its reason among its fields, but it is no service error: it reads as
  // its own text, "code: reason".
  return error.params != nullptr && !is_observation_failure(error) && error.code != kInternalCode &&
         !is_agent_refusal(error);
}

Error internal_error() { return Error::coded(kInternalCode, kInternalErrorText); }

bool is_internal_error(const Error& error) { return error.code == kInternalCode && error.params == nullptr; }

Error observation_failure(Error::Code code, std::string source, std::string title, std::string message,
                          std::string detail) {
  json::Object params;
  params[kObservationMarker] = true;
  params["source"] = source;
  params["title"] = title;
  params["detail"] = detail;
  return Error::coded(code, message, std::move(params));
}

bool is_observation_failure(const Error& error) {
  return error.params != nullptr && error.params->contains(kObservationMarker);
}

namespace {

Result<RpcRequest> request_of(json::Node& tree) {
  if (tree.type != json::Node::Type::object) return Error::coded(kInvalidRequest, kUnreadableRequest);
  RpcRequest request;
  bool has_id = false;
  bool has_method = false;
  bool has_params = false;
  for (auto& member : tree.members) {
    if (member.key == "id") {
      if (has_id || member.value.type != json::Node::Type::string) {
        return Error::coded(kInvalidRequest, kUnreadableRequest);
      }
      request.id = std::move(member.value.str);
      has_id = true;
    } else if (member.key == "method") {
      if (has_method || member.value.type != json::Node::Type::string) {
        return Error::coded(kInvalidRequest, kUnreadableRequest);
      }
      request.method = std::move(member.value.str);
      has_method = true;
    } else if (member.key == "params") {
      if (has_params) return Error::coded(kInvalidRequest, kUnreadableRequest);
      request.params = json::to_value(std::move(member.value));
      has_params = true;
    } else {
      return Error::coded(kInvalidRequest, kUnreadableRequest);
    }
  }
  if (!has_id || !has_method) return Error::coded(kInvalidRequest, kUnreadableRequest);
  return request;
}

}  // namespace

Result<RpcRequest> parse_request(std::string_view line) {
  // The member-keeping tree shows a member given twice, which a plain value would merge away.
  auto tree = json::parse_tree(line);
  if (!tree) return Error::coded(kInvalidRequest, kUnreadableRequest);
  auto request = request_of(*tree);
  // Params may carry a secret (the database key, a token): what the tree still holds of them is
  // wiped before its memory is given back.
  json::wipe_strings(*tree);
  return request;
}

json::Object error_line(std::string_view id, ErrorCode code, std::string_view message) {
  json::Object error;
  error["code"] = code_text(code);
  error["message"] = message;
  json::Object line;
  line["id"] = id;
  line["error"] = std::move(error);
  return line;
}

std::string_view reply_code(const Error& failure, ErrorCode fallback) {
  if (is_service_error(failure) || is_observation_failure(failure)) return failure.code;
  if (is_internal_error(failure)) return code_text(ErrorCode::internal_error);
  return code_text(fallback);
}

json::Object response_line(std::string_view id, Result<json::Value> result, ErrorCode fallback) {
  json::Object line;
  line["id"] = id;
  if (result) {
    line["result"] = std::move(*result);
    return line;
  }
  const Error& failure = result.error();
  json::Object error;
  error["code"] = reply_code(failure, fallback);
  if (is_service_error(failure)) {
    error["message"] = failure.code;
    error["params"] = *failure.params;
  } else if (is_internal_error(failure)) {
    error["message"] = kInternalErrorText;
  } else {
    error["message"] = failure.message;
  }
  line["error"] = std::move(error);
  return line;
}

}  // namespace kovra::runtime::rpc
