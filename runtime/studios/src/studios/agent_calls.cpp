// The agent's Studio data and settings calls.

#include "kovra/runtime/studios/agent_calls.hpp"

#include <optional>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/agent_tools.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/store_sql.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_contract/localized_text.hpp"
#include "kovra/studio_settings/setting_values.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_query.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;
namespace rs = runtime::studios;

// The two halves as the agent wrote them. Neither is checked when it is split, so each use has to
// judge them: the id by grant and install, the key by the manifest.
struct DataStoreReference {
  std::string install_id;
  std::string key;
};

// "<install>:<key>", split at the first colon; the key may hold further colons.
std::optional<DataStoreReference> store_reference(const json::Value& arguments) {
  // Arguments that are no object, a missing or non-string `store` and a text without a colon all
  // give no reference. "abc:notes:old" gives the id "abc" and the key "notes:old".
  const auto* fields = arguments.if_object();
  const auto* store = fields != nullptr ? fields->if_contains("store") : nullptr;
  if (store == nullptr || !store->is_string()) return std::nullopt;
  const std::string_view text = store->get_string();
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return DataStoreReference{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// The first store with the key decides. A store of another kind answers false just as an unknown
// key does, so the caller reports both as an unknown store.
bool declares_sqlite_store(const sc::StudioManifest& manifest, std::string_view key) {
  for (const auto& store : manifest.stores) {
    if (store.key == key) return store.kind == sc::StudioStoreKind::sqlite;
  }
  return false;
}

// Missing or non-string SQL becomes an empty text and is not refused here, because the schema tool
// shares this path and needs none.
std::string sql_of(const json::Value& arguments) {
  const auto* fields = arguments.if_object();
  const auto* sql = fields != nullptr ? fields->if_contains("sql") : nullptr;
  return sql != nullptr && sql->is_string() ? std::string(sql->get_string()) : std::string();
}

// A limit that is missing or not accepted as a non-negative number falls back to the default
// number of rows. No upper bound is applied at this point.
std::uint64_t limit_of(const json::Value& arguments) {
  const auto* fields = arguments.if_object();
  const auto limit = json::non_negative(fields != nullptr ? fields->if_contains("limit") : nullptr);
  return limit.value_or(kDefaultDataRows);
}

// What the settings call reads from the state database, in one hold.
struct SettingsFacts {
  InstalledStudio install;
  rs::StoredStudioSettings stored;
  rs::StudioEnvironment environment;
};

// The result follows the order of the submitted values, not that of the manifest: values {b, a}
// give the titles of b and then a. A key the manifest does not declare is left out, and the values
// themselves are not copied.
json::Array setting_fields(const sc::StudioManifest& manifest, const json::Object& values, bool english) {
  json::Array out;
  for (const auto& member : values) {
    for (const auto& decl : manifest.settings) {
      if (decl.key() != member.key()) continue;
      out.emplace_back(json::Object{{"key", decl.key()}, {"title", sc::localized_pick(decl.title(), english)}});
      break;
    }
  }
  return out;
}

}  // namespace

// The code stays the general one, so callers can match on it, while the cause's message follows
// after ": " to say which value was wrong. The cause's own code is not kept.
Error settings_invalid(const Error& cause) {
  // Appended, not `+`: g++ 12 at -O2 warns, wrongly, of the concatenation's copy (-Warray-bounds).
  std::string message(kSettingsInvalid);
  message += ": ";
  message += cause.message;
  return Error::coded(kSettingsInvalid, std::move(message));
}

// One available tool of the install among the run's granted tools is enough to reach its data and
// settings. Without an MCP service, or with an empty grant, the answer is false before the catalog
// is locked.
bool grant_reaches(StudioService& service, const std::vector<std::string>& mcp_tools, std::string_view install_id) {
  if (!service.mcp || mcp_tools.empty()) return false;
  std::lock_guard guard(service.mcp->catalog_lock);
  for (const auto& tool : service.mcp->catalog.available_tools(mcp_tools)) {
    if (mcp::studio_install_of(tool.connection_id) == install_id) return true;
  }
  return false;
}

// Failures leave in two ways: what the agent should be told, such as an unknown store or failing
// SQL, is an answer holding an error, while a failed read of the state database fails the call
// itself.
async::Task<Result<DataAnswer>> run_data_call(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::vector<std::string> mcp_tools, std::string run_id,
                                               std::string tool, json::Value arguments) {
  const auto refused = [](Error error) { return DataAnswer{nullptr, std::move(error)}; };
  auto reference = store_reference(arguments);
  if (!reference) co_return refused(Error::coded(kStoreUnknown));
  // Asked before the install is looked up, so a run without a grant gets the same refusal whether
  // or not the Studio is installed.
  if (!grant_reaches(*service, mcp_tools, reference->install_id)) co_return refused(Error::coded(kStoreNotGranted));
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [id = reference->install_id](store::Store::Locked& store) {
                                  return get_install(store.connection(), id);
                                });
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  // The outer result was the database read; the inner optional is empty when no install has this
  // id.
  if (!*install) co_return refused(not_installed());
  if (!declares_sqlite_store((*install)->manifest, reference->key)) co_return refused(Error::coded(kStoreUnknown));
  // The id came from the agent's text. Both path helpers refuse one that is not a single path
  // component, so it can't lead out of the Studios root.
  auto data = data_dir(studios_root(services->data_dir), reference->install_id);
  if (!data) co_return refused(std::move(data).error());
  auto package = packages_dir(*service, reference->install_id, (*install)->digest);
  if (!package) co_return refused(std::move(package).error());
  // The data folder is copied here because the next line still builds the store's path from it;
  // the package path is not needed again and is moved.
  QueryPlace place{reference->install_id, std::move(*package), *data};
  studio_stores::QueryJob job{studio_stores::store_path(*data, reference->key), sql_of(arguments), limit_of(arguments)};
  // The description has no deadline and runs none of the Studio's SQL; the query runs where it is
  // bounded.
  auto body = [tool, run_id = std::move(run_id), place = std::move(place), job = std::move(job),
               service]() -> Result<json::Value> {
    // The schema tool is answered directly in this process; any other tool name goes on to
    // `run_query`, with the run id under which a child may be kept for the run's next query.
    if (tool == studio_stores::kSchemaTool) return studio_stores::run_data_tool(tool, job.store, job.sql, job.limit);
    KOVRA_TRY(auto rows, run_query(service->store_sql, service->query_children, run_id, place, job));
    return json::Value(std::move(rows));
  };
  // The body owns its copies and a share of the service, so the query children it uses outlive the
  // wait on the pool.
  auto answered = co_await async::run_blocking(services->blocking, std::move(body));
  if (!answered) co_return refused(std::move(answered).error());
  co_return DataAnswer{std::move(*answered), std::nullopt};
}

// The counterpart of `run_data_call`: the run id must be the one given there, since the kept
// children are looked up by it. Ending them is done on the blocking pool too.
async::Task<void> end_run_queries(std::shared_ptr<StudioService> service,
                                  std::shared_ptr<services::RuntimeServices> services, std::string run_id) {
  auto ending = [service, run_id = std::move(run_id)] { service->query_children.end_run(run_id); };
  co_await async::run_blocking(services->blocking, std::move(ending));
}

// Checks and describes a settings change without storing it. A missing or non-string `studio` is
// answered like a Studio that is not installed, and `values` that are no object as invalid
// settings.
async::Task<Result<SettingsCall>> prepare_settings_call(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        std::vector<std::string> mcp_tools, json::Value arguments) {
  const auto* fields = arguments.if_object();
  const auto* studio = fields != nullptr ? fields->if_contains("studio") : nullptr;
  if (studio == nullptr || !studio->is_string()) co_return not_installed();
  const auto* values = fields->if_contains("values");
  if (values == nullptr || !values->is_object()) co_return Error::coded(kSettingsInvalid);
  SettingsCall call;
  call.install_id = std::string(studio->get_string());
  call.values = values->get_object();
  // Recorded and not enforced: a call without a grant is still prepared, and the caller reads this
  // flag to decide what follows.
  call.granted = grant_reaches(*service, mcp_tools, call.install_id);
  // Manifest, stored values and locale come from a single read job, so the check below does not
  // compare values of one moment with declarations of another.
  auto read = [id = call.install_id](store::Store::Locked& store) -> Result<SettingsFacts> {
    auto& db = store.connection();
    KOVRA_TRY(auto install, get_install(db, id));
    if (!install) return not_installed();
    KOVRA_TRY(auto stored, rs::load_settings(db, id));
    KOVRA_TRY(auto environment, rs::load_environment(db));
    return SettingsFacts{std::move(*install), std::move(stored), environment};
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::move(facts).error();
  const auto& manifest = facts->install.manifest;
  // The new values are judged together with those already stored. Just the verdict is used;
  // `call.values` stays as the agent sent it.
  auto checked = kovra::studio_settings::check_change(manifest.settings, facts->stored.values, call.values);
  if (!checked) co_return settings_invalid(checked.error());
  // Any locale other than `en` gets the texts picked for the not-English case.
  const bool english = facts->environment.locale == protocol::StudioLocale::en;
  call.name = sc::localized_text(manifest, english);
  // Built after the check has passed, so titles are gathered for an accepted change alone.
  call.fields = setting_fields(manifest, call.values, english);
  co_return call;
}

}  // namespace kovra::runtime::studios
