// Reading, writing and validating a connection configuration.

#include "kovra/tools_mcp/config.hpp"

#include "config_codecs.hpp"
#include "endpoint_url.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_common/contract.hpp"

namespace kovra::tools_mcp {
namespace {

// The connection schema, compiled once: it is embedded and never changes while the process runs.
const Result<json_schema::Schema>& connection_schema() {
  static const Result<json_schema::Schema> compiled =
      json_schema::Schema::compile(tools_common::protocol::schema_definition("McpConnectionConfig"));
  return compiled;
}

// Plain http goes only to this machine, named by one of the three serialised forms the parser gives
// every spelling of them (127.1 is "127.0.0.1"); other loopback addresses such as 127.0.0.2 are
// refused.
bool serialised_loopback(const std::optional<std::string>& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

Result<ConnectionConfig> read_config(const json::Value& value) { return json::read_value<ConnectionConfig>(value); }

Result<ConnectionConfig> read_config_text(std::string_view text) { return json::read_text<ConnectionConfig>(text); }

json::Value config_value(const ConnectionConfig& config) { return json::Codec<ConnectionConfig>::to_value(config); }

std::string config_text(const ConnectionConfig& config) { return json::to_string(config_value(config)); }

Result<void> validate_endpoint(std::string_view endpoint) {
  KOVRA_TRY(const auto url, parse_endpoint_url(endpoint));
  if (url.scheme == "http") {
    if (!serialised_loopback(url.host)) return Error::coded(code::kEndpointInvalid);
  } else if (url.scheme != "https") {
    return Error::coded(code::kEndpointInvalid);
  }
  if (url.credentials || url.query || url.fragment) return Error::coded(code::kEndpointInvalid);
  return ok();
}

Result<void> validate_config(const ConnectionConfig& config) {
  const auto& schema = connection_schema();
  if (!schema) return schema.error();
  if (!schema->is_valid(config_value(config))) return Error::coded(code::kConnectionInvalid);
  if (unicode::is_blank(config.name)) return Error::coded(code::kNameInvalid);
  if (const auto* http = config.transport.http()) return validate_endpoint(http->endpoint);
  const auto& stdio = *config.transport.stdio();
  if (stdio.cwd.empty() || stdio.cwd.front() != '/') return Error::coded(code::kCwdInvalid);
  if (stdio.command.empty() || stdio.command.find_first_of("\r\n") != std::string::npos) {
    return Error::coded(code::kCommandInvalid);
  }
  return ok();
}

}  // namespace kovra::tools_mcp
