// The skill methods of the desktop app: the run gate, the managed ids, and the registry and trust
// methods. The git install methods live in git_installs.cpp.

#include "kovra/runtime/skills/skill_requests.hpp"

#include <climits>
#include <cstdlib>

#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/projects/project_folders.hpp"
#include "kovra/runtime/protocol/skill_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/skills/git_installs.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/skill_records.hpp"

namespace kovra::runtime::skills {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;
using Reply = Result<json::Value>;

// Rows in one skill.list answer; the query asks for one more to learn whether another page
// follows.
constexpr std::size_t kPageSize = 50;

// The methods that change the registry are refused at once while a run is active, and checked again
// inside their job, so no run registered meanwhile sees half of a change.
Result<void> gate_open(services::RuntimeServices& services) {
  if (!services::lock_service(services.run_control)) return Error::coded(kRunActive);
  return ok();
}

// The refusals of managed ids, answered before the gate and without the store: built-in skills are
// the app's own; a Studio's skills may be switched on and off, but not removed or updated here.
Result<void> managed_refusal(std::string_view id, bool studio_refused) {
  if (id.starts_with("builtin:")) return Error::coded("skill_builtin_managed");
  // False comes from skill_enable, true from skill_remove and skill_update.
  if (studio_refused && id.starts_with("studio-")) return Error::coded("skill_studio_managed");
  return ok();
}

template <class Work>
auto job(const Services& services, store::JobKind kind, Work work) {
  return store::run_job(services::store_jobs(*services), kind, std::move(work));
}

// Decodes and appends one code point at a time. The loop ends because next moves the position
// forward through the bytes.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  std::size_t at = 0;
  while (at < bytes.size()) unicode::append(text, unicode::next(bytes, at));
  return text;
}

// Resolves links, "." and "..", so different spellings of one folder give one path, and with it
// one import key. A path with an embedded NUL is refused first, as realpath would see only the
// part before it.
Result<std::string> canonical_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fd::os_error(EINVAL);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return fd::os_error(errno);
  return std::string(resolved);
}

// ---- skill.list ---------------------------------------------------------------------------------

struct ProjectScope {
  // Absent when the request named no context, so project skills are not filtered; empty when there
  // was a context but no usable project skills; otherwise the ids that may be listed.
  std::optional<std::vector<std::string>> allow;
  // Set when the project's folder could not be confirmed. The listing still answers and reports it
  // as project_unavailable.
  bool unavailable = false;
};

// Works out which project skills a listing may show, and has a side effect: the skills found in a
// trusted folder are written to the registry first, so that the listing job that follows finds
// them there.
async::Task<Result<ProjectScope>> project_scope(Services services, std::optional<protocol::SkillContext> context) {
  ProjectScope scope;
  if (!context) co_return scope;
  // Made empty before the lookup, so each early return below hides the project skills instead of
  // leaving them unfiltered.
  scope.allow.emplace();
  auto find = [context](store::Store::Locked& store) {
    return store::conversation_project(store, context->conversation_id, context->project_id);
  };
  auto project = co_await job(services, store::JobKind::read, std::move(find));
  if (!project) co_return project.error();
  if (project->is_null() || !project->is_object()) co_return scope;
  const auto* archived = project->get_object().if_contains("archived");
  // A record without a readable archived flag is reported as unavailable. An archived project just
  // adds no skills and is not flagged.
  if (archived == nullptr || !archived->is_bool()) {
    scope.unavailable = true;
    co_return scope;
  }
  if (archived->get_bool()) co_return scope;
  // The check looks at the folder on disk, so it runs on the blocking pool. Its failure becomes a
  // flag, not an error, to keep the other skills listed.
  auto check = [project = *project] { return projects::check_folder_identity(project); };
  auto checking = async::run_blocking(services->blocking, std::move(check));
  auto folder = co_await std::move(checking);
  if (!folder) {
    scope.unavailable = true;
    co_return scope;
  }
  auto found = co_await trusted_project_skills(services, *project);
  if (!found) co_return agent_skills::pass_on(found.error());
  // The ids are taken before the revisions are moved into the install job below.
  for (const auto& revision : *found) scope.allow->push_back(revision.descriptor.id);
  // With nothing to install, the write transaction is skipped.
  if (found->empty()) co_return scope;
  auto install = [revisions = std::move(*found)](store::Store::Locked& store) -> Result<void> {
    for (const auto& revision : revisions) {
      KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(store.connection(), kSkillScope, revision));
    }
    return ok();
  };
  auto installed = co_await job(services, store::JobKind::transaction, std::move(install));
  if (!installed) co_return agent_skills::pass_on(installed.error());
  co_return scope;
}

}  // namespace

// The project scope has to be settled first, since it may install skills that the listing job then
// reads. The query is folded to lower case once, as matches expects.
async::Task<Reply> skill_list(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillListParams>(params);
  if (!read) co_return read.error();
  auto scope = co_await project_scope(services, read->context);
  if (!scope) co_return scope.error();
  const std::string cursor = read->cursor.value_or("");
  const std::string query = unicode::to_lower(read->query.value_or(""));
  auto list = [allow = scope->allow, cursor, query](store::Store::Locked& store) -> Result<json::Array> {
    KOVRA_TRY(const auto rows, agent_skills::sqlite::installed_descriptors(store.connection(), kSkillScope));
    return list_rows(store.connection(), rows, allow, cursor, query, kPageSize + 1);
  };
  auto items = co_await job(services, store::JobKind::read, std::move(list));
  if (!items) co_return agent_skills::pass_on(items.error());
  json::Value next = nullptr;
  // Up to 51 rows were asked for. If all 51 came, the last is dropped and the id of the 50th
  // becomes the cursor, so the next page begins with the dropped row. Exactly 50 rows mean no
  // further page and a null cursor.
  if (items->size() > kPageSize) {
    items->resize(kPageSize);
    next = items->back().at("descriptor").at("id");
  }
  json::Object reply{{"project_unavailable", scope->unavailable}, {"next_cursor", std::move(next)},
                     {"items", std::move(*items)}};
  co_return reply;
}

// ---- skill.get, skill.import, skill.enable, skill.remove ------------------------------------------

async::Task<Reply> skill_get(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillIdParams>(params);
  if (!read) co_return read.error();
  // Refused without asking the store, in keeping with list_rows, which leaves out skills of the
  // cloud source.
  if (read->skill_id.starts_with("cloud:")) co_return Error::coded(agent_skills::sqlite::kUnavailable);
  auto get = [id = read->skill_id](store::Store::Locked& store) -> Reply {
    KOVRA_TRY(auto installed, agent_skills::sqlite::installed(store.connection(), kSkillScope));
    for (auto& entry : installed) {
      // The installed set is scanned for the id, and the body and resources are read for the
      // matching entry only.
      if (entry.revision.descriptor.id != id) continue;
      KOVRA_TRY(auto body, entry.revision.body());
      KOVRA_TRY(auto resources, entry.revision.resources());
      return json::Object{{"descriptor", entry.revision.descriptor.to_value()},
                          {"enabled", entry.enabled},
                          {"instructions", std::move(body)},
                          {"resources", agent_skills::to_value(resources)}};
    }
    return Error::coded(agent_skills::sqlite::kUnavailable);
  };
  auto reply = co_await job(services, store::JobKind::read, std::move(get));
  if (!reply) co_return agent_skills::pass_on(reply.error());
  co_return reply;
}

// The key is a hash of the resolved path, not of the content, so importing the same folder again
// yields the same key. The folder is read on the blocking pool before the store job, which keeps
// slow disk work out of the transaction.
async::Task<Reply> skill_import(Services services, json::Value params) {
  if (auto open = gate_open(*services); !open) co_return open.error();
  auto read = rpc::read_params<protocol::SkillImportParams>(params);
  if (!read) co_return read.error();
  auto canonical = canonical_path(read->path);
  if (!canonical) co_return canonical.error();
  // The text form feeds the key and the recorded origin; the folder itself is opened by the exact
  // path bytes.
  const std::string text = lossy_text(*canonical);
  const std::string key = sha256_hex(text);
  auto read_folder = [path = *canonical, key] { return agent_skills::filesystem::import(path, "local", key); };
  auto reading = async::run_blocking(services->blocking, std::move(read_folder));
  auto imported = co_await std::move(reading);
  if (!imported) co_return agent_skills::pass_on(imported.error());
  auto install = [services, revision = std::move(*imported), text](store::Store::Locked& store) -> Reply {
    KOVRA_TRY_VOID(gate_open(*services));
    auto& db = store.connection();
    KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, kSkillScope, revision));
    // Written in the same job as the install. The origin is where skill_update finds the folder to
    // import again.
    KOVRA_TRY_VOID(store::skill_records::record_local_origin(db, revision.descriptor.id, text));
    return json::Object{{"descriptor", revision.descriptor.to_value()}};
  };
  auto reply = co_await job(services, store::JobKind::transaction, std::move(install));
  if (!reply) co_return agent_skills::pass_on(reply.error());
  co_return reply;
}

async::Task<Reply> skill_enable(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillEnableParams>(params);
  if (!read) co_return read.error();
  // Passes false, so a Studio's skills can be switched here while built-in ones are still refused.
  if (auto managed = managed_refusal(read->skill_id, false); !managed) co_return managed.error();
  if (auto open = gate_open(*services); !open) co_return open.error();
  auto enable = [services, request = *read](store::Store::Locked& store) -> Reply {
    KOVRA_TRY_VOID(gate_open(*services));
    KOVRA_TRY_VOID(
        agent_skills::sqlite::set_enabled(store.connection(), kSkillScope, request.skill_id, request.enabled));
    return json::Object{{"saved", true}};
  };
  auto reply = co_await job(services, store::JobKind::transaction, std::move(enable));
  if (!reply) co_return agent_skills::pass_on(reply.error());
  co_return reply;
}

async::Task<Reply> skill_remove(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillIdParams>(params);
  if (!read) co_return read.error();
  // Passes true: a Studio's skills are refused here along with the built-in ones, before the run
  // gate is tested.
  if (auto managed = managed_refusal(read->skill_id, true); !managed) co_return managed.error();
  if (auto open = gate_open(*services); !open) co_return open.error();
  auto remove = [services, id = read->skill_id](store::Store::Locked& store) -> Reply {
    KOVRA_TRY_VOID(gate_open(*services));
    KOVRA_TRY_VOID(agent_skills::sqlite::remove(store.connection(), kSkillScope, id));
    return json::Object{{"removed", true}};
  };
  auto reply = co_await job(services, store::JobKind::transaction, std::move(remove));
  if (!reply) co_return agent_skills::pass_on(reply.error());
  co_return reply;
}

// ---- skill.trust, skill.trust.status --------------------------------------------------------------

async::Task<Reply> skill_trust(Services services, json::Value params) {
  if (auto open = gate_open(*services); !open) co_return open.error();
  auto read = rpc::read_params<protocol::SkillTrustParams>(params);
  if (!read) co_return read.error();
  auto trust = [services, request = *read](store::Store::Locked& store) -> Reply {
    KOVRA_TRY_VOID(gate_open(*services));
    KOVRA_TRY(const auto project, store::project_by_id(store, request.project_id));
    auto& db = store.connection();
    if (request.trusted) {
      // Checked only when granting, so a trust can be withdrawn even if the folder is gone or has
      // been replaced.
      KOVRA_TRY_VOID(projects::check_folder_identity(project));
      // The trust is bound to the root and directory identity in the project's record, not to the
      // project id alone; if either changes, trust_matches no longer holds.
      const std::string identity = json::to_string(project_trust_identity(project));
      KOVRA_TRY_VOID(store::skill_records::trust_project(db, request.project_id, identity));
    } else {
      KOVRA_TRY_VOID(store::skill_records::distrust_project(db, request.project_id));
    }
    return json::Object{{"trusted", request.trusted}};
  };
  co_return co_await job(services, store::JobKind::plain, std::move(trust));
}

async::Task<Reply> skill_trust_status(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillTrustStatusParams>(params);
  if (!read) co_return read.error();
  auto status = [id = read->project_id](store::Store::Locked& store) -> Reply {
    KOVRA_TRY(const auto project, store::project_by_id(store, id));
    KOVRA_TRY(const auto stored, store::skill_records::project_trust(store.connection(), id));
    // A folder that is missing or replaced reads as not trusted rather than as an error, and the
    // stored trust is left as it is. A failed project lookup is still passed on.
    if (!projects::check_folder_identity(project)) return json::Object{{"trusted", false}};
    return json::Object{{"trusted", stored && trust_matches(*stored, project)}};
  };
  co_return co_await job(services, store::JobKind::read, std::move(status));
}

// ---- skill.update ---------------------------------------------------------------------------------

namespace {

// Where an installed skill came from. With the kind "git" the locator is a repository URL and the
// reference may be set; skill_update takes the locator of any other kind as a folder path.
struct Origin {
  std::string kind;
  std::string locator;
  std::optional<std::string> reference;
};

}  // namespace

// The two kinds of origin answer differently. A folder is imported again at once and its
// descriptor returned. A git origin only starts a new inspection and returns its operation id, so
// the registry stays as it was until a git install picks from the result.
async::Task<Reply> skill_update(std::shared_ptr<SkillService> service, Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillIdParams>(params);
  if (!read) co_return read.error();
  if (auto managed = managed_refusal(read->skill_id, true); !managed) co_return managed.error();
  auto find = [id = read->skill_id](store::Store::Locked& store) -> Result<Origin> {
    KOVRA_TRY(auto found, store::skill_records::origin(store.connection(), id));
    if (!found) return Error::coded("no_row", kNoRow);
    return Origin{std::move(found->kind), std::move(found->locator), std::move(found->reference)};
  };
  auto origin = co_await job(services, store::JobKind::read, std::move(find));
  if (!origin) co_return origin.error();
  if (origin->kind == "git") {
    // The recorded reference is asked for again, or null if none was recorded, so the update
    // follows what the install was made from.
    json::Object inspect{{"url", origin->locator}, {"reference", nullptr}};
    if (origin->reference) inspect["reference"] = *origin->reference;
    json::Value inspect_params(std::move(inspect));
    co_return co_await git_inspect(std::move(service), services, std::move(inspect_params));
  }
  // The run gate is not tested in this method; skill_import does it first thing and again inside
  // its job.
  json::Object import{{"path", origin->locator}};
  json::Value import_params(std::move(import));
  co_return co_await skill_import(services, std::move(import_params));
}

async::Task<Reply> skill_git_install(Services services, json::Value params) {
  // Refuses early, before the parameters are read; git_install tests the gate again inside its
  // job, in case a run began meanwhile.
  if (auto open = gate_open(*services); !open) co_return open.error();
  co_return co_await git_install(services, std::move(params));
}

}  // namespace kovra::runtime::skills
