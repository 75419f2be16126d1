// The project methods: reads as read jobs, changes as jobs that open their own transactions (a
// create commits its target before the folder is made) and publish their event after the commit.

#include "kovra/runtime/projects/project_service.hpp"

#include "kovra/runtime/projects/project_list.hpp"
#include "kovra/runtime/projects/project_requests.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/projects.hpp"

namespace kovra::runtime::services::projects {

// Routes a project request by its method name and answers with the job's JSON or its error.
// project.get and project.list each run a read job and return at once. Every other method name
// falls through to the change job, so apply_request is what decides about a name it does not know.
async::Task<Result<json::Value>> handle(std::shared_ptr<RuntimeServices> services, std::string method,
                                        json::Value params) {
  auto jobs = store_jobs(*services);
  if (method == "project.get") {
    // Parameters are checked before a job exists, so a malformed request never reaches the store.
    auto read = rpc::read_params<protocol::IdParams>(params);
    if (!read) co_return read.error();
    auto get = [id = std::move(read->id)](store::Store::Locked& store) { return store::project_by_id(store, id); };
    auto work = store::run_job(std::move(jobs), store::JobKind::read, std::move(get));
    co_return co_await std::move(work);
  }
  if (method == "project.list") {
    auto page = [params = std::move(params)](store::Store::Locked& store) {
      return runtime::projects::list(store, params);
    };
    auto work = store::run_job(std::move(jobs), store::JobKind::read, std::move(page));
    co_return co_await std::move(work);
  }
  auto change = [method = std::move(method), params = std::move(params)](
                    store::Store::Locked& store, store::EventFeed& feed) -> Result<json::Value> {
    // A request that fails returns here, before the publish below, so listeners hear only of
    // changes that were applied.
    KOVRA_TRY(auto project, runtime::projects::apply_request(store, method, params));
    // The event carries the same project value that the caller receives as the result.
    store::publish_event(store, feed, "project.changed", "", "", json::Object{{"project", project}});
    return project;
  };
  auto work = store::run_job(std::move(jobs), store::JobKind::plain, std::move(change));
  co_return co_await std::move(work);
}

}  // namespace kovra::runtime::services::projects
