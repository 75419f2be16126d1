#include "kovra/agent_core/engine.hpp"

#include <chrono>
#include <type_traits>

#include "kovra/agent_core/kept_projections.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/agent_core/tool_schemas.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::agent_core::engine {

namespace {

// Entries of a process-wide table: one shared object per journal object, held weakly so that it
// lives only as long as some agent holds it, or, for what one run leaves to the next, as long as
// the journal. The journal is held weakly, so that a new journal at the address of a dead one never
// meets the dead one's entry.
enum class Kept { while_held, with_journal };

template <class T, Kept kept = Kept::while_held>
class PerJournal {
 public:
  std::shared_ptr<T> get(const std::shared_ptr<ports::JournalStore>& journal) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (expired(it->second.value) || it->second.journal.expired()) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    const void* key = journal.get();
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (auto live = live_value(it->second.value)) return live;
    }
    auto created = make();
    entries_[key] = Entry{journal, created};
    return created;
  }

 private:
  static std::shared_ptr<T> live_value(const std::weak_ptr<T>& held) { return held.lock(); }
  static std::shared_ptr<T> live_value(const std::shared_ptr<T>& held) { return held; }
  static bool expired(const std::weak_ptr<T>& held) { return held.expired(); }
  static bool expired(const std::shared_ptr<T>& held) { return held == nullptr; }

  static std::shared_ptr<T> make() {
    if constexpr (requires { T::create(); }) {
      return T::create();
    } else {
      return std::make_shared<T>();
    }
  }

  using Held = std::conditional_t<kept == Kept::while_held, std::weak_ptr<T>, std::shared_ptr<T>>;
  struct Entry {
    std::weak_ptr<ports::JournalStore> journal;
    Held value;
  };
  std::mutex mutex_;
  std::map<const void*, Entry> entries_;
};

PerJournal<agents::Registry>& registries() {
  static PerJournal<agents::Registry> table;
  return table;
}

PerJournal<resources::Locks>& lock_tables() {
  static PerJournal<resources::Locks> table;
  return table;
}

PerJournal<SourcePageHints, Kept::with_journal>& source_page_tables() {
  static PerJournal<SourcePageHints, Kept::with_journal> table;
  return table;
}

PerJournal<request_sources::CarriedSources, Kept::with_journal>& carried_source_tables() {
  static PerJournal<request_sources::CarriedSources, Kept::with_journal> table;
  return table;
}

PerJournal<KeptProjections, Kept::with_journal>& projection_tables() {
  static PerJournal<KeptProjections, Kept::with_journal> table;
  return table;
}

Result<void> check_tool(const ToolDefinition& d, const Agent::ToolMap& registered) {
  if (is_runtime_tool(d.id)) {
    return Error::coded("runtime_tool_name", d.id + " is a runtime tool and cannot be registered");
  }
  if (d.id.empty() || d.id.size() > kMaxToolIdBytes || d.version == 0) {
    return Error::coded(agent_types::kInvalidToolDefinition, kInvalidToolIdentity);
  }
  if (d.timeout_ms == 0 || d.timeout_ms > kMaxToolTimeoutMs) {
    return Error::coded(agent_types::kInvalidToolDefinition, kInvalidToolDeadline);
  }
  if (d.independent_read && d.effect != agent_types::Effect::read) {
    return Error::coded(agent_types::kInvalidToolDefinition, kIndependentReadOnly);
  }
  // Compiled to refuse a schema the validator cannot use; calls find it compiled.
  KOVRA_TRY_VOID(tool_schemas::compiled(d.schema));
  if (registered.count(d.id) != 0) return Error::coded("duplicate_tool", kDuplicateToolIdentity);
  return ok();
}

constexpr auto kStopPeriod = std::chrono::seconds(1);

// A look the run took itself before its watcher started, with the watch armed before it.
struct FirstLook {
  std::unique_ptr<ports::InputWatch> change;
  Result<bool> requested;
};

// Waits on its own token `watcher` (a child of the run's `cancellation`), which the run aborts once
// its turn loop is over; the run's token is cancelled only for a stop request.
async::Task<void> watch(std::shared_ptr<ports::JournalStore> journal, std::string run_id,
                        async::CancellationToken cancellation, async::CancellationToken watcher,
                        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const async::Clock> clock,
                        std::optional<FirstLook> first) {
  constexpr auto period = kStopPeriod;
  auto next = clock->now();
  for (;;) {
    // A journal that tells when stop requests change wakes this watcher only then (armed before
    // the look, so a stop recorded meanwhile is not missed); any other is looked at once a second.
    std::unique_ptr<ports::InputWatch> change;
    Result<bool> requested = false;
    if (first) {
      change = std::move(first->change);
      requested = std::move(first->requested);
      first.reset();
    } else {
      change = journal->watch_stop(run_id, clock, period);
      if (!change->wakes_on_change() && !co_await async::sleep_until(clock, next, watcher)) co_return;
      requested = co_await journal->stop_requested(run_id);
    }
    const bool told = change->wakes_on_change();
    if (watcher.is_cancelled()) co_return;  // aborted while the journal answered
    if (requested && *requested) {
      stop->store(true);
      cancellation.cancel();
      co_return;
    }
    if (told) {
      // A look that failed is tried again after a period, as a polling watcher would.
      bool woken = false;
      if (requested) {
        woken = co_await change->changed(watcher);
      } else {
        woken = co_await async::sleep_for(clock, period, watcher);
      }
      if (!woken) co_return;
      continue;
    }
    // A check that outlasted one or more periods does not make up the ticks it missed.
    next += period;
    const auto now = clock->now();
    while (next <= now) next += period;
  }
}

}  // namespace

bool is_runtime_tool(std::string_view id) {
  for (auto name : kRuntimeToolNames) {
    if (name == id) return true;
  }
  return false;
}

void SkillAdmissions::put(const std::string& run_id, std::shared_ptr<const SkillAdmission> admission) {
  std::lock_guard lock(mutex_);
  entries_[run_id] = std::move(admission);
}

std::shared_ptr<const SkillAdmission> SkillAdmissions::get(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(run_id);
  return it == entries_.end() ? nullptr : it->second;
}

void SkillAdmissions::remove(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(run_id);
}

std::shared_ptr<resources::Locks> lock_table(const std::shared_ptr<ports::JournalStore>& journal) {
  return lock_tables().get(journal);
}

Result<Agent> Agent::create(std::shared_ptr<ports::JournalStore> journal, std::shared_ptr<ports::ModelBackend> model,
                            std::shared_ptr<ports::PolicyProvider> policy,
                            std::vector<std::shared_ptr<ports::Tool>> tools, const BuiltinTools& builtins) {
  auto admissions = std::make_shared<SkillAdmissions>();
  if (builtins.history) {
    for (auto& tool : builtins.history(journal)) tools.push_back(std::move(tool));
  }
  if (builtins.skills && journal->skills_enabled()) {
    for (auto& tool : builtins.skills(journal, admissions)) tools.push_back(std::move(tool));
  }

  auto map = std::make_shared<ToolMap>();
  for (auto& tool : tools) {
    auto definition = tool->definition();
    KOVRA_TRY_VOID(check_tool(definition, *map));
    map->emplace(definition.id, std::move(tool));
  }

  Agent agent;
  agent.registry_ = registries().get(journal);
  agent.locks_ = lock_tables().get(journal);
  agent.source_pages_ = source_page_tables().get(journal);
  agent.carried_sources_ = carried_source_tables().get(journal);
  agent.projections_ = projection_tables().get(journal);
  agent.journal_ = std::move(journal);
  agent.model_ = std::move(model);
  agent.policy_ = std::move(policy);
  agent.tools_ = std::move(map);
  agent.skill_admissions_ = std::move(admissions);
  agent.host_ = std::make_shared<DefaultHost>();
  return agent;
}

Result<std::string> Agent::grant_text(const Grant& grant) const { return json::to_string(policy_->describe(grant)); }

std::vector<ToolDefinition> Agent::model_tools(const Settings& settings) const {
  if (!settings.supports_tools) return {};
  return cleanup_tools();
}

std::vector<ToolDefinition> Agent::cleanup_tools() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_->size());
  for (const auto& [id, tool] : *tools_) out.push_back(tool->definition());
  return out;
}

Agent Agent::with_model(std::shared_ptr<ports::ModelBackend> model) const {
  Agent copy = *this;
  copy.model_ = std::move(model);
  return copy;
}

RunControl Agent::control_generation(std::string run_id, std::optional<std::uint64_t> generation) const {
  return RunControl{std::move(run_id), async::CancellationToken(), journal_, std::make_shared<std::atomic<bool>>(false),
                    registry_, generation.value_or(0)};
}

RunControl Agent::child_control(std::string run_id, async::CancellationToken cancellation,
                                std::shared_ptr<std::atomic<bool>> stop) const {
  auto control = control_generation(std::move(run_id), 0);
  control.cancellation = std::move(cancellation);
  control.stop = std::move(stop);
  return control;
}

StopWatcher Agent::watch_stop(const RunControl& control, const async::Executor& executor,
                              std::shared_ptr<const async::Clock> clock) const {
  StopWatcher watcher;
  watcher.token = control.cancellation.child();
  watcher.task = async::spawn(executor, watch(journal_, control.run_id, control.cancellation, watcher.token,
                                              control.stop, std::move(clock), std::nullopt));
  return watcher;
}

async::Task<Result<BegunRun>> Agent::begin_watched(const RunControl& control, const async::Executor& executor,
                                                   std::shared_ptr<const async::Clock> clock) const {
  // Armed before the look begin_watched_run takes, so a stop recorded meanwhile still wakes it.
  auto change = journal_->watch_stop(control.run_id, clock, kStopPeriod);
  auto begun = co_await journal_->begin_watched_run(control.run_id, control.generation);
  if (!begun) co_return std::move(begun).error();
  // Without a look taken by the begin the watcher starts as it would on its own.
  std::optional<FirstLook> first;
  if (begun->stop_requested) first = FirstLook{std::move(change), Result<bool>(*begun->stop_requested)};
  BegunRun out;
  out.opening = std::move(begun->opening);
  auto& watcher = out.watcher;
  watcher.token = control.cancellation.child();
  watcher.task = async::spawn(executor, watch(journal_, control.run_id, control.cancellation, watcher.token,
                                              control.stop, std::move(clock), std::move(first)));
  co_return out;
}

}  // namespace kovra::agent_core::engine
