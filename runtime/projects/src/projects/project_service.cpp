// The project methods: reads as read jobs, changes as jobs that open their own transactions (a
// create commits its target before the folder is made) and publish their event after the commit.

#include "kovra/runtime/projects/project_service.hpp"

#include "kovra/runtime/projects/project_list.hpp"
#include "kovra/runtime/projects/project_requests.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/projects.hpp"

namespace kovra::runtime::projects {
namespace {

Reply change(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params,
             runtime::projects::RequestDecoder decode) {
  auto jobs = services::store_jobs(*services);
  auto apply = [method = std::move(method), params = std::move(params), decode](
                   store::Store::Locked& store, store::EventFeed& feed) -> Result<json::Value> {
    KOVRA_TRY(auto project, runtime::projects::apply_request(store, method, params, decode));
    store::publish_event(store, feed, "project.changed", "", "", json::Object{{"project", project}});
    return project;
  };
  auto work = store::run_job(std::move(jobs), store::JobKind::plain, std::move(apply));
  co_return co_await std::move(work);
}

template <class Record>
Reply change_as(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  auto changing = change(std::move(services), std::move(method), std::move(params),
                         runtime::projects::decode_request<Record>);
  co_return co_await std::move(changing);
}

}  // namespace

Reply get(std::shared_ptr<services::RuntimeServices> services, json::Value params) {
  auto jobs = services::store_jobs(*services);
  auto read = rpc::read_params<protocol::IdParams>(params);
  if (!read) co_return read.error();
  auto get = [id = std::move(read->id)](store::Store::Locked& store) { return store::project_by_id(store, id); };
  auto work = store::run_job(std::move(jobs), store::JobKind::read, std::move(get));
  co_return co_await std::move(work);
}

Reply list(std::shared_ptr<services::RuntimeServices> services, json::Value params) {
  auto jobs = services::store_jobs(*services);
  auto page = [params = std::move(params)](store::Store::Locked& store) {
    return runtime::projects::list(store, params);
  };
  auto work = store::run_job(std::move(jobs), store::JobKind::read, std::move(page));
  co_return co_await std::move(work);
}

Reply create(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  return change_as<protocol::ProjectCreateParams>(std::move(services), std::move(method), std::move(params));
}

Reply open(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  return change_as<protocol::ProjectOpenParams>(std::move(services), std::move(method), std::move(params));
}

Reply update(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  return change_as<protocol::ProjectUpdateParams>(std::move(services), std::move(method), std::move(params));
}

Reply archive(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  return change_as<protocol::ProjectArchiveParams>(std::move(services), std::move(method), std::move(params));
}

Reply relocate(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params) {
  return change_as<protocol::ProjectRelocateParams>(std::move(services), std::move(method), std::move(params));
}

}  // namespace kovra::runtime::projects
