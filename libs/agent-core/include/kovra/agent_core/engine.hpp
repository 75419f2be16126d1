#pragma once
// The engine's agent: the object through which the runtime runs conversations. It holds the run's
// ports, the validated tools the model may call, and the two tables that every agent over the same
// journal shares: the child-agent registry and the resource lock table.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/agent_core/agents.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/resources.hpp"
#include "kovra/agent_core/source_memory.hpp"
#include "kovra/agent_core/source_page_hints.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::agent_core {
class KeptProjections;
}  // namespace kovra::agent_core

namespace kovra::agent_core::engine {

using agent_types::Grant;
using agent_types::ToolDefinition;
using agent_types::settings::Settings;

// The names of the tools the engine runs itself; no registered tool may carry one.
inline constexpr std::array<std::string_view, 6> kRuntimeToolNames = {
    "tool_search", "agent_spawn", "agent_list", "agent_message", "agent_stop", "agent_notify"};
bool is_runtime_tool(std::string_view id);

// What a run admitted of its skills (filled by the request preparation).
struct SkillAdmission;

// The skills admitted into each running run, by run id. The mutex is held only to insert, read or
// remove one entry.
class SkillAdmissions {
 public:
  void put(const std::string& run_id, std::shared_ptr<const SkillAdmission> admission);
  std::shared_ptr<const SkillAdmission> get(const std::string& run_id) const;
  void remove(const std::string& run_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const SkillAdmission>> entries_;
};

// The engine's own tools added to every agent after the caller's: the history tools always, the
// skill tools when the journal keeps skill material.
struct BuiltinTools {
  std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&)> history;
  std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&,
                                                          const std::shared_ptr<SkillAdmissions>&)>
      skills;
};

struct RunServices;

// A host whose every operation is the interface default.
class DefaultHost final : public ports::RunHost {};

// The control of one execution of a run.
struct RunControl {
  std::string run_id;
  async::CancellationToken cancellation;            // cancelled to interrupt the run
  std::shared_ptr<ports::JournalStore> journal;
  std::shared_ptr<std::atomic<bool>> stop;          // set when the person asked the run to stop
  std::shared_ptr<agents::Registry> registry;
  std::uint64_t generation = 0;                     // handed to JournalStore::begin_run
};

// A run's stop watcher: its task and the token that belongs to it. The token is a child of the
// run's, so the watcher ends with the run too; aborting it ends the watcher alone and leaves the
// run's own token as it is.
struct StopWatcher {
  async::JoinHandle<void> task;
  async::CancellationToken token;

  // Ends the watcher without waiting for it; an answer of the journal that arrives afterwards is
  // dropped.
  void abort() const noexcept { token.cancel(); }
};

// A begun run: its stop watcher, and what its turns start from when the begin read it.
struct BegunRun {
  StopWatcher watcher;
  std::optional<ports::RunOpening> opening;
};

// The lock table every agent over `journal` shares, for a host's own end-of-run clean-ups: a
// clean-up that holds durable holds while it releases them counts an end claim here meanwhile.
std::shared_ptr<resources::Locks> lock_table(const std::shared_ptr<ports::JournalStore>& journal);

class Agent {
 public:
  using ToolMap = std::map<std::string, std::shared_ptr<ports::Tool>>;

  // Validates every tool (the caller's first, then the engine's own) and attaches the agent to the
  // registry and lock table of its journal. The first failure is answered; nothing is written to
  // the journal.
  static Result<Agent> create(std::shared_ptr<ports::JournalStore> journal, std::shared_ptr<ports::ModelBackend> model,
                              std::shared_ptr<ports::PolicyProvider> policy,
                              std::vector<std::shared_ptr<ports::Tool>> tools, const BuiltinTools& builtins = {});

  // The grant as the policy describes it to the model, as compact JSON text.
  Result<std::string> grant_text(const Grant& grant) const;
  // The definitions of every registered tool in the order of their ids; none when the model has
  // no tool capability.
  std::vector<ToolDefinition> model_tools(const Settings& settings) const;
  std::vector<ToolDefinition> cleanup_tools() const;

  // Registers the run's skill budget check over its instructions, grant and declared tools,
  // replacing an earlier one of the run.
  Result<void> admit_skills(const ports::RunRecord& run, const Settings& settings, const Grant& grant,
                            const std::vector<ToolDefinition>& declared) const;

  // A new control of a run: a fresh token and stop flag, the given generation (0 without one).
  RunControl control_generation(std::string run_id, std::optional<std::uint64_t> generation) const;
  // As control_generation with generation 0, but with the caller's token and stop flag.
  RunControl child_control(std::string run_id, async::CancellationToken cancellation,
                           std::shared_ptr<std::atomic<bool>> stop) const;

  // Executes one run (run_loop.hpp): answers the turn loop's outcome, or the failure of a later
  // step of the run that could not be recorded otherwise.
  async::Task<Result<void>> run(RunControl control, const RunServices& services) const;

  // Starts the stop watcher of the run on `executor`: once a second (the first time at once) it
  // asks the journal whether a stop was requested; on yes it sets the stop flag, cancels the run's
  // token and ends. It ends as well when the run's token is cancelled or when it is aborted.
  StopWatcher watch_stop(const RunControl& control, const async::Executor& executor,
                         std::shared_ptr<const async::Clock> clock) const;
  // Begins the run (JournalStore::begin_run's refusals answered as they are) and starts its stop
  // watcher, whose first look the journal took in the same trip as the begin, as it read the run's
  // opening.
  async::Task<Result<BegunRun>> begin_watched(const RunControl& control, const async::Executor& executor,
                                                 std::shared_ptr<const async::Clock> clock) const;

  // The same agent over another journal (a fenced view of its own, run_loop_journal.hpp).
  Agent with_journal(std::shared_ptr<ports::JournalStore> journal) const;
  // The same agent with another model port (one bound to a child's own run, for one).
  Agent with_model(std::shared_ptr<ports::ModelBackend> model) const;

  // The tool object that serves one call of an agent tool (agent_list, agent_stop, agent_spawn,
  // agent_notify, agent_message) for the calling run; null for any other name. It holds copies of
  // everything it is given, starts nothing and cannot fail; the children it starts run under
  // `services` (agent_runs.hpp).
  std::shared_ptr<ports::Tool> runtime_tool(const RunServices& services, ports::RunRecord run, Settings settings,
                                            Grant grant, std::string_view name) const;
  // Asks for a child to be worked on: starts its driver loop on `executor`, detached, unless one
  // already works for it, which then makes another pass. Its runs execute under `services`.
  void drive(const async::Executor& executor, const RunServices& services, const std::string& parent,
             const std::string& child, bool conversation) const;

  // Set once by the constructing code, before the agent is used.
  void set_host(std::shared_ptr<ports::RunHost> host) { host_ = std::move(host); }

  const std::shared_ptr<ports::JournalStore>& journal() const noexcept { return journal_; }
  const std::shared_ptr<ports::ModelBackend>& model() const noexcept { return model_; }
  const std::shared_ptr<ports::PolicyProvider>& policy() const noexcept { return policy_; }
  const std::shared_ptr<ports::RunHost>& host() const noexcept { return host_; }
  const ToolMap& tools() const noexcept { return *tools_; }
  const std::shared_ptr<SkillAdmissions>& skill_admissions() const noexcept { return skill_admissions_; }
  const std::shared_ptr<agents::Registry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<resources::Locks>& locks() const noexcept { return locks_; }
  const std::shared_ptr<SourcePageHints>& source_pages() const noexcept { return source_pages_; }
  const std::shared_ptr<request_sources::CarriedSources>& carried_sources() const noexcept { return carried_sources_; }
  const std::shared_ptr<KeptProjections>& projections() const noexcept { return projections_; }

 private:
  Agent() = default;

  std::shared_ptr<ports::JournalStore> journal_;
  std::shared_ptr<ports::ModelBackend> model_;
  std::shared_ptr<ports::PolicyProvider> policy_;
  std::shared_ptr<const ToolMap> tools_;
  std::shared_ptr<SkillAdmissions> skill_admissions_;
  std::shared_ptr<ports::RunHost> host_;
  std::shared_ptr<agents::Registry> registry_;
  std::shared_ptr<resources::Locks> locks_;
  std::shared_ptr<SourcePageHints> source_pages_;
  std::shared_ptr<request_sources::CarriedSources> carried_sources_;
  std::shared_ptr<KeptProjections> projections_;
};

// Refusals of Agent::create.
inline constexpr std::string_view kInvalidToolIdentity = "Invalid tool identity";
inline constexpr std::string_view kInvalidToolDeadline = "Invalid tool deadline";
inline constexpr std::string_view kIndependentReadOnly = "Only trusted reads may run independently";
inline constexpr std::string_view kDuplicateToolIdentity = "Duplicate tool identity";
inline constexpr std::uint64_t kMaxToolTimeoutMs = 3600000;
inline constexpr std::size_t kMaxToolIdBytes = 128;

}  // namespace kovra::agent_core::engine
