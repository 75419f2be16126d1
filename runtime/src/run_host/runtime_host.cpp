// The run host's view of the run's tools: the capability set the engine offers the model, the
// capability entry of one tool (cached for the host's life), the tool object behind a call, and
// the run's maintenance flag and child-agent limits from the state database.

#include "kovra/runtime/run_host/runtime_host.hpp"

#include <charconv>

#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/log/runtime_log.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::run_host {
namespace {

// Answers the engine's questions about one run: which tools to offer, which object serves a tool,
// whether the run is maintenance, and how far child agents may go. capabilities and find_tool both
// read the permissions from the grant's scope and draw on available_specs; find_tool also opens
// the workspace. Specs and the workspace are cached in the host, with cache_lock_ guarding both
// caches. Facts from the state database are read through store jobs.
inline constexpr std::uint32_t kDefaultDepth = 1;
inline constexpr std::uint32_t kMaxDepth = 4;
inline constexpr std::uint32_t kDefaultChildren = 20;
inline constexpr std::uint32_t kMaxChildren = 100;

// The result is a view into the argument and must not outlive it. Text of nothing but whitespace
// gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

// Turns a stored setting into a limit of at least 1 and at most maximum, provided the fallback
// lies in that range. For children, with fallback 20 and maximum 100, " +5 " gives 5, "0" gives 1,
// "250" gives 100, and "abc" or a missing value gives 20.
std::uint32_t limit_from(const std::optional<std::string>& stored, std::uint32_t fallback, std::uint32_t maximum) {
  if (!stored) return fallback;
  std::string_view text = trimmed(*stored);
  // std::from_chars does not accept a leading plus, so one is removed first; a second one makes
  // the text invalid.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "3x" stops early, "-2" does not parse as unsigned, and a
  // value too large for 32 bits reports an error. Each of these takes the fallback, not the
  // maximum.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  if (value == 0) return 1;
  return std::min(value, maximum);
}

// Tells whether two grants can share one opened workspace. Modes differ here only in being full
// access or not, so a change from supervised to scoped keeps the workspace, while a change to full
// access opens it again.
bool same_folder_grant(const protocol::Permissions& a, const protocol::Permissions& b) {
  const bool full_a = a.mode == protocol::PermissionMode::full_access;
  const bool full_b = b.mode == protocol::PermissionMode::full_access;
  return a.workspace == b.workspace && a.working_directory == b.working_directory && full_a == full_b;
}

}  // namespace

agent_core::ports::AgentLimits agent_limits_from(const std::optional<std::string>& max_depth,
                                                 const std::optional<std::string>& max_children) {
  agent_core::ports::AgentLimits limits;
  limits.max_depth = limit_from(max_depth, kDefaultDepth, kMaxDepth);
  limits.max_children = limit_from(max_children, kDefaultChildren, kMaxChildren);
  limits.conversations = true;
  return limits;
}

RuntimeHost::RuntimeHost(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<DeviceResources> devices,
                         std::string conversation_id, std::string run_id)
    : services_(std::move(services)),
      devices_(std::move(devices)),
      conversation_id_(std::move(conversation_id)),
      run_id_(std::move(run_id)) {}

// Looks one tool up by name, first in the cache and then in the specs available under the grant.
// An empty optional means that no such tool is offered, which is not an error.
Result<std::optional<tools::ToolSpec>> RuntimeHost::capability(const protocol::Permissions& grant,
                                                               const Settings& settings, const std::string& target) {
  {
    std::lock_guard guard(cache_lock_);
    if (const auto it = capability_cache_.find(target); it != capability_cache_.end()) {
      return std::optional<tools::ToolSpec>(it->second);
    }
  }
  KOVRA_TRY(auto specs, available_specs(grant, settings));
  for (auto& spec : specs) {
    if (spec.name != target) continue;
    std::lock_guard guard(cache_lock_);
    // The lock was released while the specs were listed, so another call may have stored this name
    // meanwhile; emplace then keeps that entry, and both calls return the same one.
    const auto it = capability_cache_.emplace(target, std::move(spec)).first;
    return std::optional<tools::ToolSpec>(it->second);
  }
  // A miss is not cached, so the next call for this name lists the specs again.
  return std::optional<tools::ToolSpec>();
}

// Keeps one workspace, that of the last grant opened. The lock is taken twice, around the check
// and around the update, and is never held across the co_await, where the coroutine may resume on
// another thread.
RuntimeHost::Task<Result<std::shared_ptr<const tools_files::Workspace>>> RuntimeHost::workspace_for(
    std::string run_id, protocol::Permissions grant) {
  {
    std::lock_guard guard(cache_lock_);
    // workspace_grant_, not workspace_, tells whether something is cached: a null workspace is a
    // valid answer for a grant that opens no folder.
    if (workspace_grant_ && same_folder_grant(*workspace_grant_, grant)) co_return workspace_;
  }
  auto read = [run_id](store::Store::Locked& store) { return project_of_run(store, run_id); };
  auto reading = store::run_job(services::store_jobs(*services_), store::JobKind::read, std::move(read));
  auto project = co_await std::move(reading);
  if (!project) co_return std::move(project).error();
  auto opened = open_workspace(grant, *project);
  if (!opened) co_return std::move(opened).error();
  // Two calls that both missed the cache each open a workspace, and the later one to get here
  // stays cached. The earlier caller keeps its own through the shared pointer.
  std::lock_guard guard(cache_lock_);
  workspace_ = *opened ? std::make_shared<const tools_files::Workspace>(std::move(**opened)) : nullptr;
  workspace_grant_ = std::move(grant);
  co_return workspace_;
}

// Adds the run's specs to the definitions the engine passed in; requested is extended, not
// replaced.
RuntimeHost::Task<Result<std::vector<agent_types::ToolDefinition>>> RuntimeHost::capabilities(
    RunRecord, Settings settings, Grant grant, std::vector<agent_types::ToolDefinition> requested) {
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto specs = available_specs(*permissions, settings);
  if (!specs) co_return std::move(specs).error();
  // The table is filled before the definitions are returned, so it already knows these tools when
  // the engine gets to offer them.
  tool_specs_->replace(*specs);
  // The engine's own tools (history, skills) stay offered beside the run's capability set.
  for (const auto& spec : *specs) requested.push_back(spec.definition());
  co_return requested;
}

// A null tool with no error means that the name is not among the run's tools. An error means that
// the permissions, the specs or the workspace could not be read.
RuntimeHost::Task<Result<std::shared_ptr<agent_core::ports::Tool>>> RuntimeHost::find_tool(RunRecord run,
                                                                                          Settings settings,
                                                                                          Grant grant,
                                                                                          std::string identity) {
  using Out = std::shared_ptr<agent_core::ports::Tool>;
  auto permissions = read_permissions(grant.scope);
  if (!permissions) co_return std::move(permissions).error();
  auto spec = capability(*permissions, settings, identity);
  if (!spec) co_return std::move(spec).error();
  if (!*spec) co_return Out();
  auto opening = workspace_for(run_of(run), *permissions);
  auto workspace = co_await std::move(opening);
  if (!workspace) co_return std::move(workspace).error();
  const bool full_access = permissions->mode == protocol::PermissionMode::full_access;
  co_return tool_object(std::move(**spec), std::move(*workspace), full_access, services_->blocking);
}

// A run without a configuration row is an error, while a row whose payload lacks the maintenance
// key is simply false.
RuntimeHost::Task<Result<bool>> RuntimeHost::maintenance(RunRecord run) {
  auto read = [run_id = run_of(run)](store::Store::Locked& store) -> Result<bool> {
    // The bound view points at the run_id captured by the closure, which outlives the statement.
    KOVRA_TRY(auto stmt, store::detail::bound(store.connection(),
                                              "SELECT json_extract(payload,'$.maintenance') FROM run_configurations "
                                              "WHERE run_id=?1",
                                              {std::string_view(run_id)}));
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return Error("run_configuration_missing", "Run configuration was not found.");
    // json_extract gives NULL for a missing key and 1 or 0 for a JSON true or false, so both cases
    // need to be tested.
    return !stmt.column_is_null(0) && stmt.column_int64(0) != 0;
  };
  auto reading = store::run_job(services::store_jobs(*services_), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

// Both settings are read in one job. A failed read is an error, but a setting that was never
// stored falls back to its default in agent_limits_from.
RuntimeHost::Task<Result<std::optional<agent_core::ports::AgentLimits>>> RuntimeHost::agent_limits(RunRecord, Grant) {
  using Out = std::optional<agent_core::ports::AgentLimits>;
  auto read = [](store::Store::Locked& store) -> Result<Out> {
    KOVRA_TRY(const auto depth, store.metadata("agents.max_depth"));
    KOVRA_TRY(const auto children, store.metadata("agents.max_children"));
    return Out(agent_limits_from(depth, children));
  };
  auto reading = store::run_job(services::store_jobs(*services_), store::JobKind::read, std::move(read));
  co_return co_await std::move(reading);
}

// Hands the start over on the caller's executor and returns at once. The ok says only that it was
// handed over, not how the start went.
RuntimeHost::Task<Result<void>> RuntimeHost::start_run(std::string session_id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  session::spawn_prepared_start(services_, std::move(session_id), executor);
  co_return ok();
}

}  // namespace kovra::runtime::run_host
