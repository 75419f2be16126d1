#pragma once
// A core's outside request as it arrives: the params of `kovra/connections/fetch`.

#include <map>
#include <optional>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_connections {

inline constexpr std::string_view kRequestInvalid = "studio_connection_request_invalid";

struct FetchRequest {
  std::string connection;
  std::string url;
  std::string method = "GET";
  // Ordered by name in byte order: checked and sent in that order.
  std::map<std::string, std::string> headers;
  // Null and absent are the same: no body.
  std::optional<std::string> body;

  // An object of exactly these members (connection and url required), or an array of two to five
  // values in that order. Anything else, an unknown member or a wrong JSON type included, fails
  // "studio_connection_request_invalid"; the reader's own message is dropped.
  static Result<FetchRequest> from_value(const json::Value& params);
};

}  // namespace kovra::studio_connections
