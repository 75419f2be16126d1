#pragma once
// From a configuration to a live, catalogued session: one connection attempt (bounded and
// cancellable), the tool-list ingestion, the mapping of any failure to a stable code, the refresh
// of a server's tools after it announced a change, and one tool call.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/catalog.hpp"
#include "kovra/tools_mcp/oauth.hpp"

namespace kovra::tools_mcp {

namespace code {
inline constexpr std::string_view kToolMetadataInvalid = "mcp_tool_metadata_invalid";
inline constexpr std::string_view kTooLargeOrDuplicate = "mcp_catalog_too_large_or_duplicate";
inline constexpr std::string_view kSchemaTooLarge = "mcp_schema_too_large";
inline constexpr std::string_view kCursorRepeated = "mcp_cursor_repeated";
inline constexpr std::string_view kAuthorizationConflict = "mcp_authorization_conflict";
inline constexpr std::string_view kConnectionCancelled = "mcp_connection_cancelled";
inline constexpr std::string_view kConnectionTimeout = "mcp_connection_timeout";
inline constexpr std::string_view kConnectionFailed = "mcp_connection_failed";
inline constexpr std::string_view kAuthenticationRequired = "mcp_authentication_required";
inline constexpr std::string_view kOAuthManagerInUse = "mcp_oauth_manager_in_use";
}  // namespace code

inline constexpr auto kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxServerTools = 1024;
inline constexpr std::size_t kMaxToolNameBytes = 256;
inline constexpr std::size_t kMaxDescriptionBytes = 32768;
inline constexpr std::size_t kMaxSchemaBytes = 262144;
inline constexpr std::size_t kMaxCatalogBytes = 4194304;

// The secrets of one attempt; the texts are wiped when released.
struct ResolvedSecrets {
  std::optional<crypto::SecretBuffer> bearer;
  std::map<std::string, crypto::SecretBuffer> headers;
  std::map<std::string, crypto::SecretBuffer> env;
  bool oauth = false;  // the server signs in with OAuth
  // With OAuth: the connection's authorization client, of which the connection must be the sole
  // holder; it gives the bearer.
  std::shared_ptr<oauth::AuthorizationClient> authorization;
};

// The variables a stdio server inherits from the runtime, in this order.
inline constexpr std::array<std::string_view, 12> kInheritedEnvironment = {
    "PATH", "HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "SystemRoot",
    "WINDIR", "TMPDIR", "TEMP", "TMP", "LANG", "LC_ALL"};

// The child's whole environment: the inherited allow-list, then the configuration's, then the secrets'.
std::vector<std::pair<std::string, std::string>> compose_environment(const TransportConfig::Stdio& stdio,
                                                                     const ResolvedSecrets& secrets);

// A text of 4 to 80 characters of [a-z0-9_] beginning "mcp_" passes; the core sandbox's
// `sandbox_unavailable` passes as its bare code; else a 401 or 403 gives
// `mcp_authentication_required`; anything else `mcp_connection_failed`.
Error connection_error(const Error& error);

// The tool id: "mcp_" and the first 44 hexadecimal digits of SHA-256 over [identity, connection, name].
std::string tool_id(const std::string& identity, const std::string& connection_id, const std::string& name);

async::Task<Result<std::vector<CatalogTool>>> collect_tools(std::string identity, ConnectionConfig config,
                                                            std::shared_ptr<Session> session,
                                                            bool trusted_annotations,
                                                            async::CancellationToken token = {});

async::Task<Result<ConnectedServer>> connect(ConnectAttempt attempt, ResolvedSecrets secrets,
                                             async::CancellationToken cancel,
                                             std::shared_ptr<const async::Clock> clock);

// Re-lists the job's server within the connect time-out.
async::Task<Result<std::vector<CatalogTool>>> refresh_tools(CatalogRefresh job,
                                                            std::shared_ptr<const async::Clock> clock);

// ---- Tool calls ----

namespace code {
inline constexpr std::string_view kMetaReserved = "mcp_meta_reserved";
inline constexpr std::string_view kArgumentsInvalid = "mcp_arguments_invalid";
inline constexpr std::string_view kCancelledBeforeDispatch = "mcp_cancelled_before_dispatch";
inline constexpr std::string_view kCatalogChanged = "mcp_catalog_changed";
inline constexpr std::string_view kApplicationError = "mcp_application_error";
inline constexpr std::string_view kProtocolError = "mcp_protocol_error";
inline constexpr std::string_view kRequestTimeout = "mcp_request_timeout";
inline constexpr std::string_view kOutcomeUnknown = "mcp_transport_outcome_unknown";
// The connection had ended before the call was handed over: the call did not run.
inline constexpr std::string_view kConnectionClosed = "mcp_connection_closed";
}  // namespace code

inline constexpr auto kHandOverTimeout = std::chrono::seconds(10);
inline constexpr auto kCancelNoticeTimeout = std::chrono::milliseconds(100);
// How long a call that found the server's input gone waits for the connection's end.
inline constexpr auto kEndNoticeTimeout = std::chrono::seconds(1);

// The preflight of a target and its arguments; nothing or the refusal.
Result<void> validate_target(const Target& target, const json::Value& arguments,
                             const async::CancellationToken& cancellation);

// One tools/call: the outcome object for every call past preflight, the refusal otherwise. A call
// the connection never took (it had ended, or the caller cancelled first) is "failed" with
// `executed` false; one that may have reached the server and got no answer is "uncertain".
async::Task<Result<json::Value>> call_tool(Target target, json::Value arguments, json::Object meta,
                                           async::CancellationToken cancellation,
                                           std::shared_ptr<ProgressSender> progress);

}  // namespace kovra::tools_mcp
