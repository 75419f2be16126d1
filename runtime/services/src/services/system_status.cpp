// The bootstrap snapshot.

#include "kovra/runtime/services/system_status.hpp"

#include <algorithm>
#include <filesystem>

#include "kovra/agent_history/capabilities.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/services/capabilities.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/conversation_page.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::services::system {
namespace {

json::Array feature_list() {
  json::Array out;
  for (auto feature : kFeatures) out.emplace_back(feature);
  return out;
}

// The browser's place in the answer; the bootstrap handler fills in the back end's own status,
// which is a request that cannot be made inside a store job.
json::Object browser_status() { return json::Object{{"connected", false}, {"mode", "dedicated"}}; }

json::Value native_status(const RuntimeServices& services) {
  if (!services.computer) return json::Object{{"connected", false}};
  return services.computer->status_now();
}

using agent_types::settings::Settings;

// `only_run` is set when exactly one run is registered; `active_run` is that run's entry, or null
// when there are none or several.
struct RunsView {
  json::Array active_runs;
  json::Value active_run;
  std::optional<std::string> only_run;
};

// Orders the entries by their run ids; an entry without a text id comes first.
void sort_by_id(json::Array& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    const auto* left = a.as_object().if_contains("id");
    const auto* right = b.as_object().if_contains("id");
    bool left_text = left != nullptr && left->is_string();
    bool right_text = right != nullptr && right->is_string();
    // Entries without a text id are equal among themselves and keep their order: "b", no id, "a"
    // becomes no id, "a", "b". as_object needs each entry to be an object, which active_run_entry
    // sees to.
    if (left_text != right_text) return !left_text;
    if (!left_text) return false;
    return std::string_view(left->get_string()) < std::string_view(right->get_string());
  });
}

// A registry entry as the app lists it: the run of its conversation's execution record, with the
// grant in force. A grant change replaces the stored grant in place, so the stored one is live.
Result<json::Value> active_run_entry(sqlite::Database& db, const std::string& run_id, const ActiveRun& run) {
  KOVRA_TRY(auto execution, store::conversation_execution(db, run.conversation_id, run_id));
  json::Value& listed = execution["run"];
  // Without a record of the run, the entry below carries the stored permissions alone. It has no
  // id, so it sorts to the front.
  if (listed.is_object()) return std::move(listed);
  KOVRA_TRY(auto permissions, store::run_permissions(db, run_id));
  return json::Value(json::Object{{"permissions", std::move(permissions)}});
}

// The registry's runs, read with the registry held so the list and the single run agree.
Result<RunsView> active_runs_view(sqlite::Database& db, const ActiveRuns& registry) {
  RunsView view;
  // The caller holds the registry's lock throughout this walk. One entry that cannot be read fails
  // the whole view.
  for (const auto& [id, run] : registry.runs) {
    KOVRA_TRY(auto entry, active_run_entry(db, id, run));
    view.active_runs.push_back(std::move(entry));
  }
  sort_by_id(view.active_runs);
  view.active_run = nullptr;
  if (registry.runs.size() != 1) return view;
  view.only_run = registry.runs.begin()->first;
  for (const auto& entry : view.active_runs) {
    const auto* id = entry.as_object().if_contains("id");
    if (id != nullptr && id->is_string() && id->get_string() == *view.only_run) {
      // Copied, as the list keeps its own entry. If the single run's entry has no id, nothing
      // matches: `active_run` stays null while `only_run` still names the run.
      view.active_run = entry;
      break;
    }
  }
  return view;
}

// Always yields a text: a stream that is no object, or has no text content, gives the empty one.
json::Value stream_text(const json::Value& stream) {
  const auto* object = stream.if_object();
  if (object == nullptr) return "";
  const auto* content = object->if_contains("content");
  if (content == nullptr || !content->is_string()) return "";
  return *content;
}

std::optional<std::string> files_directory(const RunControl& control) {
  auto path = control.files_directory.get();
  if (!path) return std::nullopt;
  auto text = path->native();
  // The path goes into a JSON answer as text, so one that is not valid UTF-8 is treated like one
  // that is not set.
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// Finds out which shells can be used by building a trial grant for each combination and asking the
// grant itself, so the answer follows the same rule as shell_available.
json::Object shell_support() {
  namespace permissions = tools_common::permissions;
  permissions::Host host;
  host.sandbox_available = [] { return platform::Sandbox::available(); };
  std::error_code ec;
  // With the error code passed in, a failed lookup gives an empty path instead of throwing.
  const std::string temporary = std::filesystem::temp_directory_path(ec).string();
  auto probe = [&](permissions::ShellMode shell, bool network) {
    permissions::Permissions grant;
    grant.version = 3;
    grant.revision = 1;
    grant.mode = permissions::PermissionMode::scoped;
    grant.workspace = temporary;
    grant.shell = shell;
    grant.network = network;
    return grant.shell_available(host);
  };
  json::Object out;
  out["sandbox"] = probe(permissions::ShellMode::sandbox, false);
  out["sandbox_network"] = probe(permissions::ShellMode::sandbox, true);
  // The host shell is probed only with the network granted; unlike the sandbox, it has no separate
  // answer without it.
  out["host"] = probe(permissions::ShellMode::host, true);
  return out;
}

// Gathers all that the app needs at its start in one answer, while the caller holds the store. The
// reads that can fail come first, and the first failure is returned in place of a partial answer.
Result<json::Object> bootstrap(store::Store::Locked& store, RuntimeServices& services) {
  KOVRA_TRY(const Settings settings, store.settings());
  auto credentials = services.credentials.status();
  const store::Capabilities capabilities = store.state().capabilities;
  RunsView view;
  {
    // Taken while the store is already held, the order save_capabilities also follows through
    // lock_service. Code that locked the registry first and then waited for the store could
    // deadlock with this. The lock goes before the remaining queries, which need only the view.
    std::lock_guard runs(services.run_control.active_runs.lock);
    KOVRA_TRY(view, active_runs_view(store.connection(), services.run_control.active_runs));
  }
  // With no run or several, `only_run` is empty, so the lookup is not tied to a run.
  KOVRA_TRY(const store::LatestStream latest, store::latest_stream(store, view.only_run));
  KOVRA_TRY(json::Array waiting, store::recoverable_runs(store));
  KOVRA_TRY(json::Value conversations, store::first_page(store.connection()));

  json::Object answer;
  answer["event_cursor"] = latest.cursor;
  // The text and the whole message come from the same stream read, so they agree with each other
  // and with the cursor.
  answer["stream_text"] = stream_text(latest.stream);
  answer["stream_message"] = latest.stream;
  answer["protocol_version"] = 3;
  answer["features"] = feature_list();
  answer["waiting_runs"] = std::move(waiting);
  answer["retrieval"] = agent_history::embedding::capabilities();
  answer["settings"] = settings.to_value();
  answer["capabilities"] = capabilities_value(capabilities);
  answer["conversations"] = std::move(conversations);
  answer["active_run"] = std::move(view.active_run);
  answer["active_runs"] = std::move(view.active_runs);
  answer["credentials"] = std::move(credentials);
  answer["browser"] = browser_status();
  answer["native"] = native_status(services);
  answer["recovery_count"] = services.interrupted_run_count;
  // The member is left out, not set to null, when there is no directory to name.
  if (auto directory = files_directory(services.run_control)) answer["files_directory"] = *directory;
  return answer;
}

}  // namespace kovra::runtime::services::system
