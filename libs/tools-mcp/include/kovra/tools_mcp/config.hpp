#pragma once
// One MCP server the runtime may connect to: its id, display name, revision, how it is reached
// (a local program over stdin/stdout, or a streamable-HTTP endpoint), the key of its stored
// credentials and whether it is switched on. Read strictly, written compactly, and validated the
// same way wherever a configuration enters.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_mcp {

struct TransportConfig {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;  // written in ascending byte order of the names
    bool operator==(const Stdio&) const = default;
  };
  struct StreamableHttp {
    std::string endpoint;
    bool operator==(const StreamableHttp&) const = default;
  };

  using Variant = std::variant<Stdio, StreamableHttp>;
  static constexpr std::array<std::string_view, 2> kinds = {"stdio", "streamable_http"};
  Variant value;

  const Stdio* stdio() const { return std::get_if<Stdio>(&value); }
  const StreamableHttp* http() const { return std::get_if<StreamableHttp>(&value); }
  bool operator==(const TransportConfig&) const = default;
};

struct ConnectionConfig {
  std::string id;
  std::string name;
  std::string revision;
  TransportConfig transport;
  std::optional<std::string> credential_ref;
  bool enabled = true;
  bool operator==(const ConnectionConfig&) const = default;
};

// Error codes of a refused configuration; each error's whole text is its code.
namespace code {
inline constexpr std::string_view kConnectionInvalid = "mcp_connection_invalid";
inline constexpr std::string_view kNameInvalid = "mcp_name_invalid";
inline constexpr std::string_view kEndpointInvalid = "mcp_endpoint_invalid";
inline constexpr std::string_view kCwdInvalid = "mcp_cwd_invalid";
inline constexpr std::string_view kCommandInvalid = "mcp_command_invalid";
}  // namespace code

Result<ConnectionConfig> read_config(const json::Value& value);
// From stored text: a member given twice is refused too.
Result<ConnectionConfig> read_config_text(std::string_view text);
json::Value config_value(const ConnectionConfig& config);
std::string config_text(const ConnectionConfig& config);

// The whole record: the connection schema, then the name, the endpoint or the working folder
// before the command.
Result<void> validate_config(const ConnectionConfig& config);
// One streamable-HTTP endpoint: https anywhere, plain http only to a loopback host, no user
// information, no query or fragment. A text that is no URL fails with the parser's own text.
Result<void> validate_endpoint(std::string_view endpoint);

}  // namespace kovra::tools_mcp
