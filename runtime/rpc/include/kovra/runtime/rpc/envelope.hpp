#pragma once
// The desktop wire's envelope: a request line as the runtime reads it, the two reply shapes, the
// transport error codes and how any failure becomes an error reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::rpc {

// One request line after parsing; `params` is null when the line has none.
struct RpcRequest {
  std::string id;
  std::string method;
  json::Value params;
};

// The transport codes, in their index order.
enum class ErrorCode : std::uint8_t {
  client_update_required,
  init_failed,
  internal_error,
  invalid_request,
  not_initialized,
  runtime_error,
};

std::string_view code_text(ErrorCode code);

inline constexpr std::string_view kInternalErrorText = "Runtime gặp lỗi nội bộ; yêu cầu chưa hoàn tất.";

// A domain refusal of a service: its code is both the reply's `code` and `message`, and its params
// (an object, possibly empty) are written. It is recognised by the params it always carries.
Error service_error(Error::Code code, json::Object params = {});
// The second form: `params` is kept when it is an object, replaced by an empty one otherwise.
Error service_error(Error::Code code, const json::Value& params);
bool is_service_error(const Error& error);

// The failure made when a request or the initialisation failed inside (an exception escaped).
Error internal_error();
bool is_internal_error(const Error& error);

// A failure of the observation services with its own stable code: replied with that code and its
// message. `source`, `title` and `detail` travel in its params.
Error observation_failure(Error::Code code, std::string source, std::string title, std::string message,
                          std::string detail);
bool is_observation_failure(const Error& error);

// Reads one request line: exactly one JSON object with `id` and `method` (texts) and an optional
// `params`, nothing else, no member twice.
Result<RpcRequest> parse_request(std::string_view line);

// The `code` of the error reply of `failure` (`fallback` names a failure of no kind of its own).
std::string_view reply_code(const Error& failure, ErrorCode fallback);
// {"id":..,"error":{"code":..,"message":..}}
json::Object error_line(std::string_view id, ErrorCode code, std::string_view message);
// The success reply, or the error reply of `result`'s failure (`fallback` names a failure of no
// kind of its own). The result moves into the line: a reply can carry megabytes.
json::Object response_line(std::string_view id, Result<json::Value> result, ErrorCode fallback);

}  // namespace kovra::runtime::rpc
