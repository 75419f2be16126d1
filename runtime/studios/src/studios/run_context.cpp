// The Studio contexts of a starting run.

#include "kovra/runtime/studios/run_context.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/studios/call_meta.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/store_summary.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/tools_mcp/connection.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::runtime::studios {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

// The install ids of the Studio cores among the granted tools the catalog serves now, sorted and
// each once.
std::vector<std::string> granted_installs(StudioService& service, const std::vector<std::string>& granted) {
  std::vector<std::string> out;
  {
    // The lock covers just the walk over the catalog; sorting works on the local copy after it is
    // released.
    std::lock_guard guard(service.mcp->catalog_lock);
    for (const auto& tool : service.mcp->catalog.available_tools(granted)) {
      const auto install = mcp::studio_install_of(tool.connection_id);
      // A tool whose connection yields no install id, or an empty one, adds nothing to the list.
      if (install && !install->empty()) out.emplace_back(*install);
    }
  }
  // `std::unique` drops equal neighbours only, so the sort must come first: b, a, b becomes a, b,
  // b and then a, b. It also fixes the order in which the contexts reach the run.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns a copy, so the lock is free again before the caller starts its long awaits, and the
// installs of one run are matched against the same snapshot.
std::map<std::string, json::Value> copy_selections(StudioService& service) {
  std::lock_guard guard(service.selections_lock);
  return service.selections;
}

// The context action and where to call it, resolved under one hold of the catalog's lock.
struct ContextCall {
  std::string action;
  std::optional<tools_mcp::Target> target;  // none: the action is not callable now
};

// Has three outcomes: nullopt when the install has no core tools or no context action, a call
// without a target when the action exists but the catalog gives no target for it, and a complete
// call. `context_state` answers each of them differently.
std::optional<ContextCall> find_context_call(StudioService& service, std::string_view install_id) {
  std::lock_guard guard(service.mcp->catalog_lock);
  auto tools = core_tools(service.mcp->catalog, install_id);
  if (!tools) return std::nullopt;
  auto action = context_action(*tools);
  if (!action) return std::nullopt;
  ContextCall out{action->name, std::nullopt};
  if (auto target = service.mcp->catalog.target(*action)) out.target = std::move(*target);
  return out;
}

// Stands in for a state that could not be had. The `action` key is missing, not null, when no name
// is passed: `{"action": "a", "omitted": "timeout"}` against `{"omitted": "unavailable"}`.
json::Value omitted_state(std::optional<std::string> action, std::string_view reason) {
  json::Object out;
  if (action) out["action"] = std::move(*action);
  out["omitted"] = reason;
  return out;
}

// What the call answered, as the model is shown it: the structured content of a completed call.
json::Value completed_state(std::string action, const json::Value& record) {
  const auto* object = record.if_object();
  const auto* status = object != nullptr ? object->if_contains("status") : nullptr;
  // A record that is no object, has no status or has a status that is not a string ends here too,
  // as `failed`.
  if (status == nullptr || !status->is_string() || status->as_string() != "completed") {
    return omitted_state(std::move(action), "failed");
  }
  const auto* data = object->if_contains("data");
  const auto* fields = data != nullptr ? data->if_object() : nullptr;
  const auto* content = fields != nullptr ? fields->if_contains("structuredContent") : nullptr;
  json::Object out;
  out["action"] = std::move(action);
  // A completed call without structured content still counts as a result: its `result` comes from
  // a null value. The cap bounds how much one core can add to the run's context.
  out["result"] = cap_value(content != nullptr ? *content : json::Value(nullptr), kContextStateLimit);
  return out;
}

// Calls the context action with {} for at most kContextCallLimit; a call still running then is
// cancelled and left to end on its own, counted out here.
async::Task<json::Value> context_state(std::shared_ptr<StudioService> service, Services services,
                                       std::string install_id) {
  auto found = find_context_call(*service, install_id);
  // Null means the Studio offers no context action, which is not a failure; an object with
  // `omitted` means there is one that gave no result this time.
  if (!found) co_return json::Value(nullptr);
  if (!found->target) co_return omitted_state(std::nullopt, "unavailable");

  // A core claimed for a replacement takes no call of a run: its context is left out.
  auto guard = enter_core_call(service, install_id, true, false);
  // `guard` lives in the coroutine's frame, so the core stays entered across the awaits below
  // until this function returns, whichever way it does.
  if (!guard) co_return omitted_state(std::move(found->action), "unavailable");
  auto building = core_call_meta(services::store_jobs(*services), install_id, "agent", std::nullopt);
  auto meta = co_await std::move(building);
  async::CancellationToken cancel;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The call runs as a task of its own, so the wait below can give up on it. It takes the target
  // out of `found`, but `found->action` stays intact for the answers further down.
  auto calling = async::spawn(executor, tools_mcp::call_tool(std::move(*found->target), json::Object{},
                                                             std::move(meta), cancel, nullptr));
  {
    const auto clock = async::steady_clock(executor);
    // Wakes on whichever comes first, the end of the call or the time limit. The block ends the
    // wait, the timer and the clock, in that order, before the outcome is looked at.
    async::detail::SleepSource limit(*clock, async::after(clock->now(), kContextCallLimit));
    async::detail::Wait wait;
    wait.arm(calling.source());
    wait.arm(limit);
    co_await wait.fired();
  }
  // The state of the call decides, not which source fired: a call that finished just as the limit
  // ran out is still used.
  if (!calling.finished()) {
    cancel.cancel();
    co_return omitted_state(std::move(found->action), "timeout");
  }
  auto joined = co_await calling.join();
  // Two layers can fail, the spawned task and the call inside it; both are reported as `failed`.
  if (!joined.ok() || !joined.value()) co_return omitted_state(std::move(found->action), "failed");
  co_return completed_state(std::move(found->action), *joined.value());
}

// The install and, when it declares settings, its effective values; one read job. A settings row
// that cannot be read counts as nothing stored.
struct InstallFacts {
  InstalledStudio install;
  // Stays null when the manifest declares no settings, which differs from an object of resolved
  // values.
  json::Value settings;
};

async::Task<Result<std::optional<InstallFacts>>> read_install(Services services, std::string install_id) {
  // The job takes its own copy of the id, and `install_id` is used again inside it to load the
  // settings.
  auto read = [install_id](store::Store::Locked& store) -> Result<std::optional<InstallFacts>> {
    auto& db = store.connection();
    KOVRA_TRY(auto install, get_install(db, install_id));
    // An unknown install is a success without a value, so the caller can tell it from a failed
    // read.
    if (!install) return std::optional<InstallFacts>();
    InstallFacts out{std::move(*install), json::Value(nullptr)};
    const auto& declared = out.install.manifest.settings;
    if (!declared.empty()) {
      auto stored = studios::load_settings(db, install_id);
      // A failed load turns into an empty object here, so `resolve_values` works from the
      // declarations alone and the run still gets its context.
      const json::Object values = stored ? std::move(stored->values) : json::Object();
      out.settings = studios::resolve_values(declared, values);
    }
    return std::optional<InstallFacts>(std::move(out));
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

async::Task<Result<studios::StudioEnvironment>> read_environment(Services services) {
  auto read = [](store::Store::Locked& store) { return studios::load_environment(store.connection()); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace

// Builds one context object per granted install, in id order. A failed read of the environment or
// of an install fails the whole call, while trouble with a core's context action shows up as an
// `omitted` state inside that Studio's entry.
async::Task<Result<json::Value>> run_studio_context(std::shared_ptr<StudioService> service, Services services,
                                                    std::vector<std::string> granted_mcp_tools) {
  json::Array out;
  // Without grants the answer is an empty array, and neither the catalog nor the store is touched.
  if (granted_mcp_tools.empty()) co_return json::Value(std::move(out));
  const auto installs = granted_installs(*service, granted_mcp_tools);
  if (installs.empty()) co_return json::Value(std::move(out));
  const auto selections = copy_selections(*service);
  auto reading_environment = read_environment(services);
  auto environment = co_await std::move(reading_environment);
  if (!environment) co_return environment.error();
  const bool english = environment->locale == protocol::StudioLocale::en;

  for (const auto& install_id : installs) {
    auto reading = read_install(services, install_id);
    auto facts = co_await std::move(reading);
    if (!facts) co_return facts.error();
    // The id came from the catalog, and the install may be gone from the store by now; such a
    // Studio is left out.
    if (!*facts) continue;
    auto stating = context_state(service, services, install_id);
    // The Studios are asked one after another, so the limits add up: three cores that do not
    // answer hold the run for about three times `kContextCallLimit`.
    json::Value state = co_await std::move(stating);
    auto summarising = stores_summary(service, services, install_id, (*facts)->install.manifest);
    json::Value data = co_await std::move(summarising);

    json::Object context;
    context["studio"] = studio_contract::localized_text((*facts)->install.manifest, english);
    context["install_id"] = install_id;
    // Moves the settings out of `facts`; the manifest beside them is a separate member and is not
    // affected.
    context["settings"] = std::move((*facts)->settings);
    const auto selected = selections.find(install_id);
    // A Studio without a recorded selection gets an explicit null, so the key is present in every
    // context.
    context["selection"] = selected != selections.end() ? selected->second : json::Value(nullptr);
    context["state"] = std::move(state);
    context["data"] = std::move(data);
    out.emplace_back(std::move(context));
  }
  co_return json::Value(std::move(out));
}

}  // namespace kovra::runtime::studios
