// Idempotent project changes. Every request is recorded under its client request id with its
// fingerprint; a create records its target before the folder is made and its outcome after, so an
// interruption at any point leaves a row that tells what may exist on disk.

#include "kovra/runtime/projects/project_requests.hpp"

#include <filesystem>

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/projects/project_folders.hpp"
#include "kovra/runtime/protocol/project_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/project_records.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::projects {
namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kInstructionChars = 16000;
constexpr std::string_view kRefused = "project_refused";

json::Value new_project_record(std::string name, std::string root, json::Value identity) {
  const std::string now = store::now_rfc3339();
  json::Object project;
  project["id"] = uuid::v4();
  project["name"] = std::move(name);
  project["root"] = std::move(root);
  project["directory_identity"] = std::move(identity);
  project["revision"] = std::int64_t{1};
  project["instructions"] = "";
  project["archived"] = false;
  project["created_at"] = now;
  project["updated_at"] = now;
  project["last_opened_at"] = now;
  return json::Value(std::move(project));
}

// The trimmed folder name of a create: one ordinary component of 1 to 120 characters.
Result<std::string> folder_name(std::string_view requested) {
  const std::string_view name = unicode::trim(requested);
  const std::size_t chars = unicode::count_scalars(name);
  if (chars == 0 || chars > kNameChars || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error::coded(kRefused, kNameInvalid);
  }
  return std::string(name);
}

bool revision_matches(const json::Value& project, std::int64_t expected) {
  const auto* revision = project.is_object() ? project.as_object().if_contains("revision") : nullptr;
  if (revision == nullptr) return false;
  if (revision->is_int64()) return revision->get_int64() == expected;
  if (revision->is_uint64()) return expected >= 0 && revision->get_uint64() == static_cast<std::uint64_t>(expected);
  return false;
}

std::int64_t next_revision(const json::Value& project) {
  const auto& revision = project.as_object().at("revision");
  return (revision.is_int64() ? revision.get_int64() : static_cast<std::int64_t>(revision.get_uint64())) + 1;
}

// The write every request ends with: the project and its completed request, in one transaction.
Result<json::Value> finish_request(store::Store::Locked& store, std::string_view request_id,
                                   std::string_view fingerprint, json::Value project) {
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  project.as_object()["updated_at"] = store::now_rfc3339();
  KOVRA_TRY_VOID(store::save_project(store, project));
  KOVRA_TRY_VOID(store::put_project_request(store, request_id, fingerprint, "completed", json::to_string(project)));
  KOVRA_TRY_VOID(store::detail::commit(tx));
  return project;
}

Result<json::Value> complete_created(store::Store::Locked& store, std::string_view request_id,
                                     std::string_view fingerprint, const json::Value& project) {
  KOVRA_TRY_VOID(check_folder_identity(project));
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY_VOID(store::save_project(store, project));
  KOVRA_TRY_VOID(store::complete_project_request(store, request_id, fingerprint, json::to_string(project)));
  KOVRA_TRY_VOID(store::detail::commit(tx));
  return project;
}

Result<json::Value> create_project(store::Store::Locked& store, const protocol::ProjectCreateParams& params,
                           std::string_view fingerprint) {
  KOVRA_TRY(const std::string name, folder_name(params.name));
  KOVRA_TRY(const std::string parent, folder_identity(params.parent));
  const std::string root = (std::filesystem::path(parent) / name).string();
  json::Object prepared{{"root", root}};
  KOVRA_TRY_VOID(store::put_project_request(store, params.client_request_id, fingerprint, "prepared",
                                            json::to_string(json::Value(std::move(prepared)))));
  auto made = create_folder(parent, name);
  if (!made.identity) {
    if (made.exists) return std::move(made.identity).error();
    const Error& failure = made.identity.error();
    json::Object not_created{{"root", root}, {"error", failure.message}};
    KOVRA_TRY_VOID(store::set_project_request(store, params.client_request_id, "not_created",
                                              json::to_string(json::Value(std::move(not_created)))));
    return failure;
  }
  json::Value project = new_project_record(name, root, std::move(*made.identity));
  KOVRA_TRY_VOID(store::set_project_request(store, params.client_request_id, "directory_created",
                                            json::to_string(project)));
  return complete_created(store, params.client_request_id, fingerprint, project);
}

Result<json::Value> open_project(store::Store::Locked& store, const protocol::ProjectOpenParams& params,
                         std::string_view fingerprint) {
  KOVRA_TRY(const std::string root, folder_identity(params.path));
  KOVRA_TRY(auto known, store::project_by_root(store, root));
  if (known) {
    KOVRA_TRY_VOID(check_folder_identity(*known));
    known->as_object()["last_opened_at"] = store::now_rfc3339();
    return finish_request(store, params.client_request_id, fingerprint, std::move(*known));
  }
  KOVRA_TRY(auto identity, read_identity(root));
  std::string name = std::filesystem::path(root).filename().string();
  return finish_request(store, params.client_request_id, fingerprint,
                        new_project_record(std::move(name), root, std::move(identity)));
}

// The project an update, archive or relocate starts from, at the revision the client saw.
Result<json::Value> current_project(store::Store::Locked& store, std::string_view id, std::int64_t expected) {
  KOVRA_TRY(auto project, store::project_by_id(store, id));
  if (!project.is_object() || !revision_matches(project, expected)) return Error::coded(kRefused, kRevisionStale);
  return project;
}

Result<json::Value> change(store::Store::Locked& store, const protocol::ProjectUpdateParams& params) {
  KOVRA_TRY(auto project, current_project(store, params.id, params.expected_revision));
  auto& object = project.as_object();
  if (params.name) {
    const std::string_view trimmed = unicode::trim(*params.name);
    if (trimmed.empty() || unicode::count_scalars(*params.name) > kNameChars) {
      return Error::coded(kRefused, kUpdateNameInvalid);
    }
    object["name"] = trimmed;
  }
  if (params.instructions) {
    if (unicode::count_scalars(*params.instructions) > kInstructionChars) {
      return Error::coded(kRefused, kInstructionsTooLong);
    }
    object["instructions"] = *params.instructions;
  }
  return project;
}

Result<json::Value> change(store::Store::Locked& store, const protocol::ProjectArchiveParams& params) {
  KOVRA_TRY(auto project, current_project(store, params.id, params.expected_revision));
  project.as_object()["archived"] = params.archived;
  return project;
}

Result<json::Value> change(store::Store::Locked& store, const protocol::ProjectRelocateParams& params) {
  KOVRA_TRY(auto project, current_project(store, params.id, params.expected_revision));
  KOVRA_TRY(const std::int64_t live, store::live_run_count(store, params.id));
  if (live > 0) return rpc::service_error("project_busy");
  KOVRA_TRY(const std::string root, folder_identity(params.path));
  KOVRA_TRY(auto identity, read_identity(root));
  auto& object = project.as_object();
  object["root"] = root;
  object["directory_identity"] = std::move(identity);
  return project;
}

template <class Params>
Result<json::Value> revise(store::Store::Locked& store, const Params& params, std::string_view fingerprint) {
  KOVRA_TRY(auto project, change(store, params));
  project.as_object()["revision"] = next_revision(project);
  return finish_request(store, params.client_request_id, fingerprint, std::move(project));
}

const std::string& client_request_id(const ProjectRequest& request) {
  return std::visit([](const auto& params) -> const std::string& { return params.client_request_id; }, request);
}

Result<json::Value> fresh_request(store::Store::Locked& store, const ProjectRequest& request,
                                  std::string_view fingerprint) {
  if (const auto* params = std::get_if<protocol::ProjectCreateParams>(&request)) {
    return create_project(store, *params, fingerprint);
  }
  if (const auto* params = std::get_if<protocol::ProjectOpenParams>(&request))
    return open_project(store, *params, fingerprint);
  if (const auto* params = std::get_if<protocol::ProjectUpdateParams>(&request)) {
    return revise(store, *params, fingerprint);
  }
  if (const auto* params = std::get_if<protocol::ProjectArchiveParams>(&request)) {
    return revise(store, *params, fingerprint);
  }
  return revise(store, std::get<protocol::ProjectRelocateParams>(request), fingerprint);
}

}  // namespace

template <class Record>
Result<ProjectRequest> decode_request(const json::Value& params) {
  KOVRA_TRY(auto read, rpc::read_params<Record>(params));
  return ProjectRequest(std::move(read));
}
template Result<ProjectRequest> decode_request<protocol::ProjectCreateParams>(const json::Value&);
template Result<ProjectRequest> decode_request<protocol::ProjectOpenParams>(const json::Value&);
template Result<ProjectRequest> decode_request<protocol::ProjectUpdateParams>(const json::Value&);
template Result<ProjectRequest> decode_request<protocol::ProjectArchiveParams>(const json::Value&);
template Result<ProjectRequest> decode_request<protocol::ProjectRelocateParams>(const json::Value&);

std::string request_fingerprint(std::string_view method, const json::Value& params) {
  json::Array pair;
  pair.emplace_back(method);
  pair.push_back(params);
  return sha256_hex(json::to_string(json::Value(std::move(pair))));
}

Result<json::Value> apply_request(store::Store::Locked& store, std::string_view method, const json::Value& params,
                                  RequestDecoder decode) {
  KOVRA_TRY(const ProjectRequest request, decode(params));
  const std::string fingerprint = request_fingerprint(method, params);
  const std::string& request_id = client_request_id(request);
  KOVRA_TRY(const auto row, store::project_request(store, request_id));
  if (!row) return fresh_request(store, request, fingerprint);
  if (row->fingerprint != fingerprint) return rpc::service_error("request_id_reused");
  KOVRA_TRY(auto stored, json::parse(row->payload));
  if (row->state == "completed") return stored;
  if (row->state == "not_created") return fresh_request(store, request, fingerprint);
  if (row->state != "directory_created") return Error::coded(kRefused, kCreateInterrupted);
  KOVRA_TRY_VOID(check_folder_identity(stored));
  return finish_request(store, request_id, fingerprint, std::move(stored));
}

}  // namespace kovra::runtime::projects
