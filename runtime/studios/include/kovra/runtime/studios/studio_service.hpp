#pragma once
// The Studio service state of the process: the Studios root folder and the locks, tables and
// once-built values that installation, core hosting, previews and outside-service connections
// share. Made once by `runtime.init` and shared by every request. It holds the MCP service it was
// made with, whose catalog serves the cores and whose vault keeps the connections' secrets; the
// state database is not a member: operations are handed the services record beside it.
//
// The map mutexes are plain ones, held only for a lookup, an insert or a removal, never across an
// await; the asynchronous locks are held across awaits and hand over in arrival order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/services/studio_idle_reaper.hpp"
#include "kovra/runtime/studios/authorization_outcome.hpp"
#include "kovra/runtime/studios/core_restarts.hpp"
#include "kovra/runtime/studios/install_plans.hpp"
#include "kovra/runtime/studios/query_children.hpp"
#include "kovra/runtime/studios/store_sql_road.hpp"
#include "kovra/studio_connections/http_client.hpp"

namespace kovra::github {
class GithubState;
}
namespace kovra::runtime::mcp {
struct McpService;
}

namespace kovra::runtime::studios {

// <data>/studios, with the links on the way to the data folder resolved: the service's `root`.
std::filesystem::path studios_root(const std::filesystem::path& data_dir);

// A preview rendering the agent asked of the desktop app: the answer is set once (or the answer
// was refused by the request check), then the waiter is woken.
struct PreviewWait {
  async::Notify answered;
  std::optional<json::Value> answer;
  bool refused = false;
};

// The one OAuth sign-in of a Studio connection that may be in progress: cancelling the token ends
// its listener task, whose outcome arrives on `outcome`.
struct PendingAuthorization {
  std::string install_id;
  std::string key;
  async::CancellationToken cancel;
  std::shared_ptr<AuthorizationOutcome> outcome;
};

// The Studio builder setting: the desktop app's script host and the builder script it runs.
struct BuilderSetting {
  std::string node;
  std::string builder;
};

struct StudioService {
  StudioService(std::filesystem::path data_dir, std::shared_ptr<kovra::github::GithubState> github_access,
                std::shared_ptr<const async::Clock> clock_source, std::string runtime_version = {},
                std::shared_ptr<mcp::McpService> mcp_service = nullptr);

  // The Studio HTTP client every outside request and token request of a Studio shares, built on
  // the first request that needs it and kept for the life of the service. When two first uses
  // race, one client is kept; a build failure fails only that request and the next one tries again.
  Result<std::shared_ptr<const studio_connections::HttpClient>> http_client();

  // <data>/studios; nothing is created until an operation writes under it.
  std::filesystem::path root;
  // The GitHub access object the services record holds too.
  std::shared_ptr<kovra::github::GithubState> github;
  // Plans age on this clock; tests hand in a manual one.
  std::shared_ptr<const async::Clock> clock;
  // The person's MCP servers: the catalog the cores are served through and the app's vault. None
  // in a service made without one, where what needs it is refused as unavailable.
  std::shared_ptr<mcp::McpService> mcp;

  // Held for the whole of every operation that changes an install.
  async::AsyncMutex install_lock;
  // Serialises every start of a Studio core.
  async::AsyncMutex core_start_lock;
  // Serialises refreshes of OAuth access tokens.
  async::AsyncMutex token_refresh_lock;
  // One publish of a draft at a time, from before its check to after its staged package is gone:
  // what is installed is what that publish checked.
  async::AsyncMutex publish_lock;

  // The selection each Studio page last reported, by install id.
  std::mutex selections_lock;
  std::map<std::string, json::Value> selections;

  // How each install's core is being used; the idle reaper reads the same records.
  services::studio::CoreUsageTable core_usage;
  // How soon a core that keeps dying may start again.
  CoreRestarts core_restarts;

  // By preview nonce; removed when the answer arrives or the wait ends, so an answer is handed
  // over at most once.
  std::mutex previews_lock;
  std::map<std::string, std::shared_ptr<PreviewWait>> previews;

  std::mutex pending_authorization_lock;
  std::optional<PendingAuthorization> pending_authorization;
  // Cancels and drops the pending sign-in when it matches: an empty install id matches any;
  // otherwise the install id must be equal and, when a key is given, the key too.
  void cancel_pending_authorization(std::string_view install_id, std::optional<std::string_view> key = std::nullopt);

  // Plans made by the inspections, waiting to be installed.
  PlanTable install_plans;

  // Set at most once, at `runtime.init`; a second value is dropped.
  services::OnceSlot<BuilderSetting> builder;

  // The runtime's own version, for the Studio HTTP client's user agent.
  std::string version;

  // Where the Studios' own SQL runs (store_sql.hpp): the sandboxed child, unless a test of the
  // callers runs it here.
  StoreSqlRoad store_sql = StoreSqlRoad::sandboxed_child;
  // The children kept for the runs' next queries; ended with the service at the latest.
  QueryChildren query_children;

  std::mutex request_client_lock;
  std::shared_ptr<const studio_connections::HttpClient> request_client;
};

}  // namespace kovra::runtime::studios
