#pragma once
// The params records of the MCP connection methods. A connection's configuration and its secrets
// are kept as values: the MCP service reads them.

#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

struct ConnectionParams {
  std::string connection_id;

  bool operator==(const ConnectionParams&) const = default;
};

struct ConnectionEnableParams {
  std::string connection_id;
  bool enabled = false;

  bool operator==(const ConnectionEnableParams&) const = default;
};

struct McpSaveParams {
  json::Value config;
  std::optional<json::Value> secrets;

  bool operator==(const McpSaveParams&) const = default;
};

struct McpChooseParams {
  std::vector<std::string> connection_ids;

  bool operator==(const McpChooseParams&) const = default;
};

}  // namespace kovra::runtime::protocol
