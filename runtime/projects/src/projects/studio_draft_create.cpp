// Creating a Studio draft in a new project. The store is taken three separate times (the
// environment, the project, the row) and the template is written with it released.

#include "kovra/runtime/projects/studio_draft_create.hpp"

#include <filesystem>
#include <string>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/drafts/draft_entries.hpp"
#include "kovra/runtime/drafts/draft_template.hpp"
#include "kovra/runtime/projects/project_service.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::projects {
namespace {

// What the project record must carry for a draft to be made in it.
struct DraftProject {
  std::string id;
  std::string root;
};

Result<DraftProject> draft_project(const json::Value& project) {
  const auto* id = json::member(project, "id");
  const auto* root = json::member(project, "root");
  if (id == nullptr || !id->is_string() || root == nullptr || !root->is_string()) return Error::coded("project");
  return DraftProject{std::string(id->get_string()), std::string(root->get_string())};
}

}  // namespace

async::Task<Result<json::Value>> create_studio_draft(std::shared_ptr<services::RuntimeServices> services,
                                                     json::Value params) {
  auto decoded = studios::decode_params(studios::Params::draft_create, params);
  if (!decoded) co_return std::move(decoded).error();
  const auto request = std::get<host_contract::StudioDraftCreate>(std::move(*decoded));

  auto read_locale = [](store::Store::Locked& store) -> Result<std::string> {
    KOVRA_TRY(const auto environment, studios::load_environment(store.connection()));
    return std::string(environment.locale == protocol::StudioLocale::en ? "en" : "vi");
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read_locale));
  auto locale = co_await std::move(reading);
  if (!locale) co_return std::move(locale).error();

  json::Object create{{"client_request_id", request.client_request_id},
                      {"name", request.name},
                      {"parent", request.parent}};
  auto creating = projects::create(services, "project.create", json::Value(std::move(create)));
  auto project = co_await std::move(creating);
  if (!project) co_return std::move(project).error();
  auto target = draft_project(*project);
  if (!target) co_return std::move(target).error();

  const std::string studio_id = drafts::draft_id(target->id);
  const std::string name(unicode::trim(request.name));
  auto writing = async::run_blocking(services->blocking, [root = target->root, studio_id, name, locale = *locale] {
    return drafts::write_template(std::filesystem::path(root), studio_id, name, locale);
  });
  if (auto written = co_await std::move(writing); !written) co_return std::move(written).error();

  auto record = [project_id = target->id, studio_id,
                 project = *project](store::Store::Locked& store) -> Result<json::Value> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(store::studio_drafts::record_draft(db, project_id, studio_id, store::now_rfc3339()));
    return drafts::draft_entry(db, project, studio_id);
  };
  auto recording = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(record));
  auto entry = co_await std::move(recording);
  if (!entry) co_return std::move(entry).error();

  auto publishing = studios::publish_studio_event(services::store_jobs(*services), studios::kStudioChanged,
                                                  json::Object{{"drafts", true}});
  co_await std::move(publishing);
  json::Object reply;
  reply["draft"] = std::move(*entry);
  reply["project"] = std::move(*project);
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::projects
