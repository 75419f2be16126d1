// Counting calls into Studio cores, their actions, and the in-use check.

#include "kovra/runtime/studios/core_usage.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/studios/core_tools.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"

namespace kovra::runtime::studios {
namespace {

using services::studio::Clock;

// The counts are unsigned, so lowering 0 would wrap to the largest value and make the core look
// busy; 0 stays 0 instead.
std::uint64_t less_one(std::uint64_t value) { return value == 0 ? 0 : value - 1; }

// Only a JSON boolean true counts as the mark; a number or the string "true" does not.
bool marked(const tools_mcp::CatalogTool& tool) {
  const auto* meta = tool.meta.if_object();
  const auto* mark = meta != nullptr ? meta->if_contains("kovra.studio/context") : nullptr;
  return mark != nullptr && mark->is_bool() && mark->as_bool();
}

// A missing `required`, one that is not an array and an empty array all mean that the action can
// be called without arguments.
bool has_required_arguments(const json::Value& schema) {
  const auto* object = schema.if_object();
  const auto* required = object != nullptr ? object->if_contains("required") : nullptr;
  return required != nullptr && required->is_array() && !required->as_array().empty();
}

// The core's tool ids as the catalog lists them now; an unlisted core has none.
std::vector<std::string> listed_tool_ids(StudioService& service, std::string_view install_id) {
  std::lock_guard guard(service.mcp->catalog_lock);
  auto tools = core_tools(service.mcp->catalog, install_id);
  std::vector<std::string> out;
  if (tools) {
    for (const auto& tool : *tools) out.push_back(tool.id);
  }
  return out;
}

bool holds_one_of(const services::ActiveRun& run, const std::vector<std::string>& core_ids) {
  return std::any_of(run.mcp_tools.begin(), run.mcp_tools.end(), [&](const std::string& tool) {
    return std::find(core_ids.begin(), core_ids.end(), tool) != core_ids.end();
  });
}

}  // namespace

// The returned function holds the service weakly, so keeping it does not keep the service alive.
// Once the service is gone it returns success with an empty pointer, and the call goes on
// uncounted. Otherwise the pointer owns a CoreCallGuard, and the call counts as running until the
// last copy of that pointer is dropped.
std::function<Result<std::shared_ptr<void>>(std::string install_id, bool writes)> agent_call_guard(
    std::weak_ptr<StudioService> service) {
  return [service = std::move(service)](std::string install_id, bool writes) -> Result<std::shared_ptr<void>> {
    auto held = service.lock();
    if (!held) return std::shared_ptr<void>();
    auto entered = enter_core_call(std::move(held), std::move(install_id), true, writes);
    if (!entered) return std::move(entered).error();
    return std::shared_ptr<void>(std::make_shared<CoreCallGuard>(std::move(*entered)));
  };
}

CoreCallGuard::CoreCallGuard(std::shared_ptr<StudioService> service, std::string install_id, bool from_run,
                             bool writes)
    : service_(std::move(service)), install_id_(std::move(install_id)), from_run_(from_run), writes_(writes) {}

// The moved-from guard has a null service_, which its destructor checks, so each call is counted
// out once.
CoreCallGuard::CoreCallGuard(CoreCallGuard&& other) noexcept
    : service_(std::move(other.service_)),
      install_id_(std::move(other.install_id_)),
      from_run_(other.from_run_),
      writes_(other.writes_) {}

// Lowers the same counts that enter_core_call() raised, which is why the guard remembers both
// flags. A writing call from a run takes one off `active`, `from_run` and `writes`; a reading call
// from elsewhere only off `active`. last_use moves to the end of the call, so a long call does not
// leave an old time behind.
CoreCallGuard::~CoreCallGuard() {
  if (!service_) return;
  auto& table = service_->core_usage;
  const auto now = Clock::now();
  std::lock_guard guard(table.lock());
  auto& usage = table.at(install_id_, now);
  usage.active = less_one(usage.active);
  if (from_run_) usage.from_run = less_one(usage.from_run);
  if (writes_) usage.writes = less_one(usage.writes);
  usage.last_use = now;
}

Result<CoreCallGuard> enter_core_call(std::shared_ptr<StudioService> service, std::string install_id, bool from_run,
                                      bool writes) {
  {
    auto& table = service->core_usage;
    const auto now = Clock::now();
    std::lock_guard guard(table.lock());
    auto& usage = table.at(install_id, now);
    // Decided under the same lock as a replacement's claim: one of the two comes first.
    if (from_run && usage.replacing > 0) return Error::coded("studio_core_replacing");
    ++usage.active;
    if (from_run) ++usage.from_run;
    if (writes) ++usage.writes;
    usage.last_use = now;
  }
  return CoreCallGuard(std::move(service), std::move(install_id), from_run, writes);
}

// Takes no lock itself; listed_tool_ids() holds the catalog lock around it, since the listing and
// the selection must see the same catalog. Exactly kCoreToolsLimit tools are still accepted.
Result<std::vector<tools_mcp::CatalogTool>> core_tools(const tools_mcp::Catalog& catalog,
                                                       std::string_view install_id) {
  const auto ids = core_tool_ids(catalog.list(), studio_skill_source(install_id));
  if (ids.empty()) return Error::coded("studio_core_unavailable");
  if (ids.size() > kCoreToolsLimit) return rpc::service_error("mcp_catalog_too_large");
  return catalog.selected(ids);
}

std::vector<tools_mcp::CatalogTool> context_tools(const std::vector<tools_mcp::CatalogTool>& tools) {
  std::vector<tools_mcp::CatalogTool> out;
  std::copy_if(tools.begin(), tools.end(), std::back_inserter(out), marked);
  return out;
}

// Gives an action only if a single tool is marked, it does not write and it needs no arguments. No
// mark at all is a normal case and returns quietly; two marks, or one unsuitable tool, give
// nothing and leave a warning in the log.
std::optional<tools_mcp::CatalogTool> context_action(const std::vector<tools_mcp::CatalogTool>& tools) {
  auto candidates = context_tools(tools);
  if (candidates.empty()) return std::nullopt;
  const auto& only = candidates.front();
  if (candidates.size() == 1 && only.effect != agent_types::Effect::write &&
      !has_required_arguments(only.input_schema)) {
    return only;
  }
  logging::event(logging::Level::warn,
                 json::Object{{"event", "studio_context_action_ignored"},
                              {"message", "a core must mark exactly one read action without required arguments"},
                              {"marked", candidates.size()}});
  return std::nullopt;
}

bool run_holds_core(StudioService& service, services::RuntimeServices& services, std::string_view install_id,
                    const std::optional<std::string>& ignored) {
  // The catalog lock is already released when this returns, so it is not held together with the
  // registry lock below.
  const auto core_ids = listed_tool_ids(service, install_id);
  auto& registry = services.run_control.active_runs;
  std::lock_guard guard(registry.lock);
  for (const auto& [run_id, run] : registry.runs) {
    if (ignored && run.conversation_id == *ignored) continue;
    // Compares the tools the run was given, so a run counts as holding the core even while it has
    // no call in progress.
    if (holds_one_of(run, core_ids)) return true;
  }
  return false;
}

// The query children are ended before the catalog lock is taken, so the lock covers only the
// disconnect.
void disconnect_core(StudioService& service, std::string_view install_id) {
  // The children kept for the agent's queries see the install as it was.
  service.query_children.end_install(install_id);
  std::lock_guard guard(service.mcp->catalog_lock);
  service.mcp->catalog.disconnect_now(studio_skill_source(install_id));
}

}  // namespace kovra::runtime::studios
