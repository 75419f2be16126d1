// MCP tools in runs: the catalog tools a grant offers, their calls with progress shown as tool
// activity, and the refresh of servers that announced a changed tool list.

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/mcp/run_tools.hpp"
#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/mcp/worker_end.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/tools/result_shape.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::mcp {
namespace {

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;
// Connects the MCP catalog to agent runs. install_run_tools puts two hooks into the services: one
// lists the tools a grant allows, the other carries out a call. A call is first admitted against
// the current catalog, then runs as its own task while call_admitted records its progress, and its
// outcome is shaped into a tool result. Listing tools also starts background refreshes, which
// publish an event when the catalog changed. The catalog is shared and used under catalog_lock,
// which is released before any co_await.
constexpr std::size_t kProgressRoom = 16;
// Counted in UTF-8 characters, not bytes, and applied only to a notification's message text.
constexpr std::size_t kMessageChars = 500;

// Cuts after whole characters, so the result never ends inside a sequence of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0x41 steps 1 byte, 0xC3 steps 2, 0xE2 steps
    // 3 and 0xF0 steps 4. A sequence cut short at the end can push the index past the text, which
    // is why the return clamps it.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The detail shown for one progress notification.
std::string progress_detail(const json::Value& value) {
  // A string message wins over the numbers. Without one, {"progress":3,"total":10} shows as "3 /
  // 10", a missing total as "3 / null", and a value that is no object as "null / null".
  const auto* object = value.if_object();
  if (object != nullptr) {
    if (const auto* message = object->if_contains("message"); message != nullptr && message->is_string()) {
      return first_chars(message->as_string(), kMessageChars);
    }
  }
  auto member = [&](std::string_view name) {
    const auto* found = object != nullptr ? object->if_contains(name) : nullptr;
    return found != nullptr ? json::to_string(*found) : std::string("null");
  };
  return member("progress") + " / " + member("total");
}

// A call refused before anything was sent, as the engine records it.
Error tool_unavailable(const Error& why) {
  // The reason goes into the evidence as detail, while the error's code and text stay the same for
  // every refusal.
  json::Object evidence;
  evidence["detail"] = why.message;
  return agent_core::invocation::RejectedBeforeDispatch{"mcp_tool_unavailable", std::string(kToolUnavailable),
                                                        std::move(evidence)}
      .error();
}

// Takes its arguments by value, since the coroutine and the store job it starts can outlive the
// caller's temporaries. The record is written in a transaction job under the invocation's session
// and run.
async::Task<Result<void>> report(ServicesPtr services, agent_types::Invocation invocation,
                                 tools::SelectedMcpTool selected, std::string detail) {
  auto record = [conversation = invocation.session_id, run = invocation.run_id, selected = std::move(selected),
                 detail = std::move(detail)](store::Store::Locked& store, store::EventFeed& feed) {
    return store::record_tool_activity(store, feed, conversation, run, "mcp",
                                          tools::registry::app_activity(selected), detail);
  };
  auto recording = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(record));
  co_return co_await std::move(recording);
}

// Closes the progress sender once the call has returned, with a result or an error. The loop in
// call_admitted reads the queue until it ends and joins this task only afterwards, so without the
// close it would keep waiting.
async::Task<Result<json::Value>> call_and_close(tools_mcp::Target target, json::Value arguments,
                                                async::CancellationToken token,
                                                std::shared_ptr<tools_mcp::ProgressSender> progress) {
  auto calling = tools_mcp::call_tool(std::move(target), std::move(arguments), json::Object{}, std::move(token),
                                      progress);
  auto out = co_await std::move(calling);
  progress->close();
  co_return out;
}

// Holds the services weakly because the services themselves own this object through mcp_calls; a
// strong pointer would form a cycle and keep both alive.
class RunCalls final : public tools::McpCalls {
 public:
  RunCalls(std::weak_ptr<services::RuntimeServices> services, std::shared_ptr<McpService> service)
      : services_(std::move(services)), service_(std::move(service)) {}

  agent_core::ports::Task<Result<agent_core::ToolResult>> call(std::shared_ptr<const tools::ToolSpec> spec,
                                                              agent_types::Invocation invocation,
                                                              async::CancellationToken token) override {
    // The weak pointer is locked when the call is made, and run keeps the strong one in its frame.
    // As run is static and takes its arguments by value, it does not depend on this object staying
    // alive.
    return run(services_.lock(), service_, std::move(spec), std::move(invocation), std::move(token));
  }

 private:
  static async::Task<Result<agent_core::ToolResult>> run(ServicesPtr services, std::shared_ptr<McpService> service,
                                                         std::shared_ptr<const tools::ToolSpec> spec,
                                                         agent_types::Invocation invocation,
                                                         async::CancellationToken token) {
    if (!services) co_return Error::coded("executor_unavailable", "Executor unavailable");
    // Admission reads the arguments in place, so it has to come before the invocation is moved
    // into call_admitted.
    auto target = admit_call(*service, *spec, invocation.arguments, token);
    if (!target) co_return std::move(target).error();
    co_return co_await call_admitted(std::move(services), std::move(service), std::move(spec), std::move(invocation),
                                     std::move(*target), std::move(token));
  }

  std::weak_ptr<services::RuntimeServices> services_;
  std::shared_ptr<McpService> service_;
};

// Fetches the tool list without holding the lock, then takes it just to hand the list to the
// catalog.
async::Task<void> refresh_one(ServicesPtr services, std::shared_ptr<McpService> service,
                              tools_mcp::CatalogRefresh job) {
  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  auto refreshing = tools_mcp::refresh_tools(job, clock);
  auto tools = co_await std::move(refreshing);
  Result<bool> changed = false;
  {
    std::lock_guard guard(service->catalog_lock);
    changed = service->catalog.finish_refresh(job, std::move(tools));
  }
  // A refresh that failed or changed nothing publishes no event.
  if (!changed || !*changed) co_return;
  auto publish = [](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    json::Object data;
    data["catalog_changed"] = true;
    KOVRA_TRY_VOID(feed.publish(store, "mcp.changed", "", "", json::Value(std::move(data))));
    return ok();
  };
  auto publishing = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(publish));
  (void)co_await std::move(publishing);
}

// An empty grant returns at once and starts no refresh. Otherwise the refresh is only started, not
// awaited, so this list comes from the catalog as it stands and fresh tools may first show up in a
// later one.
std::vector<tools::registry::McpTool> offered_tools(const ServicesPtr& services,
                                                    const std::shared_ptr<McpService>& service,
                                                    const protocol::Permissions& grant) {
  std::vector<tools::registry::McpTool> out;
  if (grant.mcp_tools.empty()) return out;
  refresh_changed(services, service, grant.mcp_tools);
  std::vector<tools_mcp::CatalogTool> chosen;
  {
    std::lock_guard guard(service->catalog_lock);
    // The tools are copied out under the lock, so the loop below works on its own data.
    chosen = service->catalog.available_tools(grant.mcp_tools);
  }
  for (auto& tool : chosen) {
    // An action kept for the Studio's own page never reaches the agent.
    if (is_user_only(tool.connection_id, tool.meta)) continue;
    tools::registry::McpTool offered;
    offered.selected =
        tools::SelectedMcpTool{tool.connection_id, tool.connection_name, tool.name, tool.annotations, tool.meta};
    // The agent sees the catalog id as the tool's name, while the server's own name travels in
    // selected. admit_call later looks the tool up by this id, so the two must stay in step.
    offered.name = tool.id;
    offered.description = tool.description;
    offered.input_schema = tool.input_schema;
    offered.effect = tool.effect;
    out.push_back(std::move(offered));
  }
  return out;
}

}  // namespace

// Under the lock the catalog hands out the jobs that are due. They are spawned after the guard is
// gone, because refresh_one takes the same lock. Passing no tool_ids sets no limit by tool here.
void refresh_changed(const ServicesPtr& services, const std::shared_ptr<McpService>& service,
                     std::optional<std::vector<std::string>> tool_ids) {
  std::vector<tools_mcp::CatalogRefresh> jobs;
  {
    std::lock_guard guard(service->catalog_lock);
    jobs = service->catalog.begin_refresh(tool_ids);
  }
  for (auto& job : jobs) async::spawn(service->executor, refresh_one(services, service, std::move(job)));
}

// Every refusal inside the lambda leaves through the one wrapping at the end, so callers see the
// same error code whatever the cause.
Result<tools_mcp::Target> admit_call(McpService& service, const tools::ToolSpec& spec, const json::Value& arguments,
                                     const async::CancellationToken& token) {
  auto target = [&]() -> Result<tools_mcp::Target> {
    std::lock_guard guard(service.catalog_lock);
    // The tool is looked up again at call time, since the catalog may have changed after it was
    // offered. If it is no longer available, the call is refused as a stale binding.
    auto chosen = service.catalog.available_tools({spec.name});
    if (chosen.empty()) return tools_mcp::preflight_refusal(tools_mcp::code::kBindingStale);
    auto found = service.catalog.target(chosen.front());
    if (!found) return found;
    // Set before validation, so the target that is checked is the one the call will use.
    found->response_timeout = service.limits.call_response;
    if (auto valid = tools_mcp::validate_target(*found, arguments, token); !valid) return std::move(valid).error();
    return found;
  }();
  if (target) return target;
  return tool_unavailable(target.error());
}

// Runs the call in a separate task so that progress can be recorded while it is still going on.
// Expects a target that admit_call has already accepted.
agent_core::ports::Task<Result<agent_core::ToolResult>> call_admitted(ServicesPtr services,
                                                                      std::shared_ptr<McpService> service,
                                                                      std::shared_ptr<const tools::ToolSpec> spec,
                                                                      agent_types::Invocation invocation,
                                                                      tools_mcp::Target target,
                                                                      async::CancellationToken token) {
  const auto selected = spec->mcp.value_or(tools::SelectedMcpTool{});
  // Keeps what the guard handed back until this coroutine ends, and so through the wait for the
  // worker's end as well. It stays null for servers without the Studio prefix.
  std::shared_ptr<void> studio_call;
  if (auto install = studio_install_of(selected.server_id); install && service->studio_call_guard) {
    // The second argument is true for every effect other than read. A refusal here comes before
    // the task is spawned, so nothing has been sent.
    auto entered = service->studio_call_guard(std::string(*install), spec->effect != agent_types::Effect::read);
    if (!entered) co_return tool_unavailable(entered.error());
    studio_call = std::move(*entered);
  }
  async::Queue<json::Value> queue;
  auto progress = std::make_shared<tools_mcp::ProgressSender>(queue, kProgressRoom);
  // Copied now because the target is moved into the task on the next statement, and the session is
  // needed again after the call.
  const auto session = target.session;
  auto handle = async::spawn(co_await boost::asio::this_coro::executor,
                             call_and_close(std::move(target), invocation.arguments, token, progress));
  // Each record is awaited before the next value is taken, so activity is stored in the order the
  // progress was queued.
  while (auto value = co_await queue.pop()) {
    auto reporting = report(services, invocation, selected, progress_detail(*value));
    if (auto reported = co_await std::move(reporting); !reported) co_return std::move(reported).error();
  }
  // Two layers of failure are told apart: a task that did not finish properly gives
  // mcp_call_failed, while an error returned by the call itself is passed on unchanged.
  auto joined = co_await handle.join();
  if (!joined.ok()) co_return Error::coded("mcp_call_failed", "MCP call failed");
  auto outcome = std::move(joined).value();
  if (!outcome) co_return std::move(outcome).error();
  if (studio_call) {
    // take_worker_end also removes the mark from the outcome, so it must run before the outcome is
    // shaped.
    auto ending = await_announced_end(session, take_worker_end(*outcome));
    co_await std::move(ending);
  }
  co_return tools::shape_result(*spec, std::move(*outcome));
}

// The lambda is stored inside the services, so it captures them weakly for the same reason as
// RunCalls; once they are gone it offers no tools. The service is held strongly by both hooks.
void install_run_tools(const ServicesPtr& services, const std::shared_ptr<McpService>& service) {
  std::weak_ptr<services::RuntimeServices> weak = services;
  services->application_tools = [weak, service](const protocol::Permissions& grant) {
    auto alive = weak.lock();
    if (!alive) return std::vector<tools::registry::McpTool>();
    return offered_tools(alive, service, grant);
  };
  services->mcp_calls = std::make_shared<RunCalls>(weak, service);
  // The OAuth client's warnings (issuer changes) name issuers, never tokens.
  tools_mcp::oauth::set_warning_sink([](std::string_view message, json::Object fields) {
    fields["event"] = "mcp_oauth";
    fields["message"] = message;
    logging::event(logging::Level::warn, std::move(fields));
  });
}

}  // namespace kovra::runtime::mcp
