#pragma once
// A Studio core's outside requests (`kovra/connections/fetch`), as the MCP client hands them to
// its server-request hook. `ConnectionFetcher` is the runtime's: it finds the install and the
// declared connection, checks the request, lets only a running write action change anything,
// takes the secret from the desktop app's vault (renewing an OAuth token when due), sends the
// request and answers with the service's reply, secrets hidden, or with one "code: sentence" text
// in the person's language. It holds the services weakly, so it never keeps them alive. The
// check-time fetcher answers while a core is checked, when no outside service may be called.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_mcp/client_events.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kFetchMethod = "kovra/connections/fetch";
inline constexpr std::string_view kCheckTimeRefusal =
    "studio_connection_unavailable: Lúc kiểm, Studio không gọi dịch vụ ngoài.";

// The whole road of one request, from the server name on.
async::Task<tools_mcp::ServerAnswer> fetch(std::weak_ptr<StudioService> service,
                                           std::weak_ptr<services::RuntimeServices> services, std::string server,
                                           std::string method, json::Value params, async::CancellationToken cancel);

class ConnectionFetcher final : public tools_mcp::ServerRequests {
 public:
  // Requests run as tasks on `executor`.
  ConnectionFetcher(std::weak_ptr<StudioService> service, std::weak_ptr<services::RuntimeServices> services,
                    async::Executor executor);
  void handle(const std::string& connection_id, const std::string& method, const json::Value& params,
              async::CancellationToken cancel, tools_mcp::ServerReply reply) override;

 private:
  std::weak_ptr<StudioService> service_;
  std::weak_ptr<services::RuntimeServices> services_;
  async::Executor executor_;
};

class CheckTimeFetcher final : public tools_mcp::ServerRequests {
 public:
  void handle(const std::string& connection_id, const std::string& method, const json::Value& params,
              async::CancellationToken cancel, tools_mcp::ServerReply reply) override;
};

// Makes the runtime's fetcher the catalog's server-request hook.
void install_connection_fetcher(const std::shared_ptr<services::RuntimeServices>& services,
                                const std::shared_ptr<StudioService>& service);

}  // namespace kovra::runtime::studios
