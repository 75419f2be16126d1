#pragma once
// The live picture of the connected MCP servers of one owner: per server its configuration,
// client session, handler state and tools. Slow work (connecting, re-listing) is begun under the
// catalog, done without it and finished under it again; a job whose ground moved meanwhile (a
// newer attempt, a disconnect, another account, a replaced session) is refused or ignored.
//
// The catalog has no lock of its own: its owner keeps it behind one lock and never holds that lock
// across network work.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_mcp/client_events.hpp"
#include "kovra/tools_mcp/config.hpp"
#include "kovra/tools_mcp/session.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::tools_mcp {

namespace code {
inline constexpr std::string_view kBindingStale = "mcp_binding_stale";
inline constexpr std::string_view kCatalogTooLarge = "mcp_catalog_too_large";
inline constexpr std::string_view kIdentityChanged = "mcp_identity_changed";
inline constexpr std::string_view kConnectionUnavailable = "mcp_connection_unavailable";
}  // namespace code

inline constexpr std::string_view kPreflightReason = "MCP preflight rejected the call before transport dispatch.";
inline constexpr std::size_t kMaxSelectedTools = 1024;

// A refusal before anything was sent, as the engine records it.
Error preflight_refusal(std::string_view code);

struct CatalogTool {
  std::string id;  // "mcp_" and 44 lowercase hexadecimal digits
  std::string name;
  std::string description;
  std::string connection_id;
  std::string connection_name;
  std::string origin;
  std::string fingerprint;
  std::string identity;
  json::Value input_schema;
  json::Value annotations;
  json::Value meta;
  agent_types::Effect effect = agent_types::Effect::unknown;
  std::shared_ptr<const json_schema::Schema> validator;  // only the catalog's own records carry it
};

struct ServerBinding {
  ConnectionConfig config;
  std::vector<CatalogTool> tools;
  ClientEvents events;
  std::shared_ptr<Session> session;
  async::CancellationToken cancel;
  bool refreshing = false;
};

struct ConnectAttempt {
  std::string identity;
  ConnectionConfig config;
  std::string attempt_id;
  std::shared_ptr<ProcessLauncher> launcher;
  std::shared_ptr<ServerRequests> server_requests;
  bool trusted_annotations = false;
};

struct ConnectedServer {
  std::string identity;
  std::string attempt_id;
  std::shared_ptr<ServerBinding> binding;
};

struct CatalogRefresh {
  std::string identity;
  ConnectionConfig config;
  std::shared_ptr<Session> session;
  bool trusted_annotations = false;
};

// How long a tool call waits for the server's answer once handed over.
inline constexpr auto kResponseTimeout = std::chrono::seconds(80);

// One tool re-resolved just before a call.
struct Target {
  CatalogTool tool;
  ClientEvents events;
  std::shared_ptr<Session> session;
  std::shared_ptr<const json_schema::Schema> validator;
  async::CancellationToken cancel;
  std::chrono::milliseconds response_timeout = kResponseTimeout;
};

class Catalog {
 public:
  Catalog();

  void set_identity(std::string identity);
  // Closes and drops every binding and attempt; the identity stays.
  void reset();
  Result<ConnectAttempt> begin_connect(ConnectionConfig config);
  Result<json::Value> finish_connect(ConnectedServer server);
  void disconnect_now(const std::string& connection_id);
  // Disconnects the connection when its session has ended on its own (a stdio server that exited,
  // a stream that closed): true when it did. A live or absent connection is left as it is.
  bool drop_ended(const std::string& connection_id);
  std::vector<CatalogRefresh> begin_refresh(const std::optional<std::vector<std::string>>& tool_ids);
  Result<bool> finish_refresh(const CatalogRefresh& job, Result<std::vector<CatalogTool>> outcome);

  json::Value list() const;
  json::Value context() const;
  Result<std::vector<CatalogTool>> selected(const std::vector<std::string>& ids) const;
  std::vector<CatalogTool> available_tools(const std::vector<std::string>& ids) const;
  Result<Target> target(const CatalogTool& tool) const;

  const std::string& identity() const { return identity_; }
  std::uint64_t generation() const { return generation_; }
  void set_launcher(std::shared_ptr<ProcessLauncher> launcher) { launcher_ = std::move(launcher); }
  void set_server_requests(std::shared_ptr<ServerRequests> handler) { server_requests_ = std::move(handler); }
  void trust(std::string connection_id) { trusted_servers_.insert(std::move(connection_id)); }

 private:
  static void close_binding(ServerBinding& binding);
  const CatalogTool* find_tool(const std::string& id) const;

  std::string identity_;
  std::shared_ptr<ProcessLauncher> launcher_;
  std::map<std::string, std::shared_ptr<ServerBinding>> bindings_;
  std::map<std::string, std::string> attempts_;
  std::uint64_t generation_ = 0;
  std::set<std::string> trusted_servers_;
  std::shared_ptr<ServerRequests> server_requests_;
};

// A catalog record without its compiled validator, as handed out.
CatalogTool public_copy(const CatalogTool& tool);

}  // namespace kovra::tools_mcp
