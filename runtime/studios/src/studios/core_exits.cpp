// Seeing to a Studio core whose connection ended on its own.

#include "kovra/runtime/studios/core_exits.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"

namespace kovra::runtime::studios {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

json::Object exited_event(const std::string& install_id) {
  json::Object data;
  data["id"] = install_id;
  data["running"] = false;
  data["reason"] = "exited";
  return data;
}

async::Task<void> see_to_exit(std::weak_ptr<StudioService> weak_service,
                              std::weak_ptr<services::RuntimeServices> weak_services, std::string install_id) {
  auto service = weak_service.lock();
  auto services = weak_services.lock();
  if (!service || !services) co_return;
  // Starting and stopping cores take this lock before the catalog's: a start in progress ends
  // (and announces its core) before its end is announced.
  auto holding = service->core_start_lock.hold();
  auto held = co_await std::move(holding);
  auto forgetting = forget_ended_core(std::move(service), std::move(services), std::move(install_id));
  co_await std::move(forgetting);
}

}  // namespace

async::Task<bool> forget_ended_core(std::shared_ptr<StudioService> service, Services services,
                                    std::string install_id) {
  if (!service->mcp) co_return false;
  bool dropped = false;
  {
    std::lock_guard guard(service->mcp->catalog_lock);
    dropped = service->mcp->catalog.drop_ended(studio_skill_source(install_id));
  }
  if (!dropped) co_return false;
  service->core_restarts.ended(install_id, CoreRestarts::Clock::now());
  auto publishing = publish_studio_event(services::store_jobs(*services), kStudioCoreChanged, exited_event(install_id));
  co_await std::move(publishing);
  co_return true;
}

void watch_core_exit(const std::shared_ptr<StudioService>& service, const Services& services,
                     const std::string& install_id, tools_mcp::Session& session) {
  if (!service->mcp) return;
  // Called on the thread that ends the session, maybe under the catalog's lock: it only queues
  // the work, which a task of its own starts later (a task spawned here could run up to its first
  // wait on this very thread, and take the catalog's lock again).
  session.when_ended([weak_service = std::weak_ptr<StudioService>(service),
                      weak_services = std::weak_ptr<services::RuntimeServices>(services), install_id,
                      executor = service->mcp->executor] {
    boost::asio::post(executor, [weak_service, weak_services, install_id, executor] {
      async::spawn(executor, see_to_exit(weak_service, weak_services, install_id));
    });
  });
}

}  // namespace kovra::runtime::studios
