// The page's core methods: tools, invoke and context.

#include "kovra/runtime/studios/core_methods.hpp"

#include <mutex>
#include <utility>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/mcp/worker_end.hpp"
#include "kovra/runtime/studios/call_meta.hpp"
#include "kovra/runtime/studios/core_start.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::studios {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

// The action to run and where to send it, resolved under one hold of the catalog's lock.
struct Resolved {
  tools_mcp::CatalogTool tool;
  tools_mcp::Target target;
};

Result<Resolved> resolve_action(mcp::McpService& mcp, std::string_view install_id, const std::string& action) {
  // Both lookups happen under one hold, so the target belongs to the same catalog state as the
  // tool. The returned values are used after the lock is gone.
  std::lock_guard guard(mcp.catalog_lock);
  KOVRA_TRY(auto tools, core_tools(mcp.catalog, install_id));
  for (auto& tool : tools) {
    // Names are compared within this Studio's own tools only, so the same action name in another
    // Studio can't be picked.
    if (tool.name != action) continue;
    KOVRA_TRY(auto target, mcp.catalog.target(tool));
    return Resolved{std::move(tool), std::move(target)};
  }
  return Error::coded("studio_action_unknown");
}

json::Value selection_to_value(host_contract::StudioSelection selection) {
  json::Object out;
  out["kind"] = std::move(selection.kind);
  out["id"] = std::move(selection.id);
  out["label"] = std::move(selection.label);
  return out;
}

}  // namespace

async::Task<Result<json::Value>> list_core_tools(std::shared_ptr<StudioService> service, Services services,
                                                 protocol::StudioIdParams params) {
  auto starting = start_core(service, services, params.id);
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  auto& mcp = *service->mcp;
  // The lock is taken after the last co_await: a std::mutex must be released by the thread that
  // locked it, and a coroutine may resume on another.
  std::lock_guard guard(mcp.catalog_lock);
  auto tools = core_tools(mcp.catalog, params.id);
  if (!tools) co_return std::move(tools).error();
  json::Array summaries;
  json::Array agent_ids;
  // One pass fills both lists: the page sees every tool of the core, while agent_ids holds only
  // those that agent_may_call accepts.
  for (const auto& tool : *tools) {
    summaries.emplace_back(action_summary(tool));
    if (agent_may_call(tool)) agent_ids.emplace_back(tool.id);
  }
  json::Object reply;
  reply["tools"] = std::move(summaries);
  reply["agent_tool_ids"] = std::move(agent_ids);
  co_return json::Value(std::move(reply));
}

async::Task<Result<json::Value>> invoke_core_action(std::shared_ptr<StudioService> service, Services services,
                                                    host_contract::StudioInvoke params) {
  auto starting = start_core(service, services, params.id);
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  auto resolved = resolve_action(*service->mcp, params.id, params.action);
  // What start_core returned is held until the action is resolved, then released on success and
  // failure alike, before the call itself, which may take long.
  started->release();
  if (!resolved) co_return std::move(resolved).error();
  // Any effect other than read counts as writing. A preview is refused here, before the call is
  // counted or sent.
  const bool writes = resolved->tool.effect != agent_types::Effect::read;
  if (params.preview && writes) co_return Error::coded("studio_preview_read_only");

  // The page's own call: counted, never refused.
  auto guard = enter_core_call(service, params.id, false, writes);
  auto jobs = services::store_jobs(*services);
  auto building = core_call_meta(jobs, params.id, "user", std::nullopt);
  auto meta = co_await std::move(building);
  // Copied first, because the next statement moves the target away and the session is needed again
  // after the answer.
  const auto session = resolved->target.session;
  auto calling = tools_mcp::call_tool(std::move(resolved->target), std::move(params.arguments), std::move(meta),
                                      async::CancellationToken(), nullptr);
  auto result = co_await std::move(calling);
  if (!result) co_return std::move(result).error();
  // A worker that ends after this reply: the page's next call starts a new core.
  auto ending = mcp::await_announced_end(session, mcp::take_worker_end(*result));
  co_await std::move(ending);
  const auto* record = result->if_object();
  const auto* status = record != nullptr ? record->if_contains("status") : nullptr;
  // Only a result object whose status is exactly "completed" is announced as a change. Another
  // status, or none, still returns the result to the page, just without the notice.
  if (status != nullptr && status->is_string() && status->as_string() == "completed") {
    auto notifying = notify_state_changed(std::move(jobs), params.id, resolved->tool, "user", *result);
    co_await std::move(notifying);
  }
  co_return std::move(result);
}

json::Value set_context(StudioService& service, host_contract::StudioContextSet params) {
  // Setting a context doesn't start the core; it only updates the shared map under its lock.
  std::lock_guard guard(service.selections_lock);
  if (params.context) {
    // A new selection replaces the previous one for this Studio as a whole; no fields are merged.
    // A request without a context removes the entry, and removing one that doesn't exist is no
    // error.
    service.selections.insert_or_assign(params.id, selection_to_value(std::move(*params.context)));
  } else {
    service.selections.erase(params.id);
  }
  return json::Object{};
}

}  // namespace kovra::runtime::studios
