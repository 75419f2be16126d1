#pragma once
// The journal ports: everything the engine reads about a conversation and records about a run.
// ContextStore holds the reads that build the model's context and the run's skill material,
// StepJournal the action steps tools write while they carry out a call, and JournalStore, which is
// both, the run journal proper. One journal object serves every run of the process, so every
// operation may be called from many tasks at once. The operations themselves, with what each
// answers, are listed in journal_operations.def.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_core/agent_requests.hpp"
#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_skills/context.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/base/async/clock.hpp"

namespace kovra::agent_skills {
class SkillAccess;
}

namespace kovra::agent_core::ports {

// Checks that a skill's text fits the run's skill budget before it is loaded.
using SkillBudgetCheck = std::function<Result<void>(std::string_view text)>;

// One page of a conversation's transcript with what the planner needs to take it: the states of
// the runs of its user messages other than the planning run's, and whether any row follows it
// (`last`), which spares the read of an empty page. A journal may add to the last page the
// history marks read with it, which spares the planner reading them again. A journal may also
// leave out the evidence notes of runs other than the planning run's (evidence::is_evidence),
// which the planner drops unsent: `through` then says up to which sequence the page reaches, the
// rows it left out included (the last row's when absent).
struct TranscriptPage {
  std::vector<agent_types::context::JournalRow> rows;
  std::map<std::string, std::string> states;
  bool last = false;
  std::optional<HistoryMarks> marks;
  std::optional<std::int64_t> through;

  // The sequence the next page starts after, from `after`, the one this page started after.
  std::int64_t reaches(std::int64_t after) const {
    if (through) return std::max(after, *through);
    return rows.empty() ? after : std::max(after, rows.back().sequence);
  }
};

// A page of request sources (none when the conversation has none) with the states of the runs of
// its entries, in entry order, as run_states answers them. A journal may read the pages after it
// in the same trip (`ahead`, in order, each with its own states and no pages ahead of its own):
// a collection that pages on takes them instead of asking again.
struct RequestSourceRead {
  std::optional<RequestSourcePage> page;
  std::map<std::string, std::string> states;
  std::vector<RequestSourceRead> ahead;
  // The conversation's transcript revision the page was read under: while it stays the same, the
  // request sources at or below any sequence read the same as they did. None from a journal that
  // keeps none.
  std::optional<std::uint64_t> revision;
};

// The page size a turn's first read of request sources uses: that of a collection.
inline constexpr std::uint32_t kTurnSourcePage = 16;

// What a turn asks its first read to take besides its inputs: how many pages of request sources
// at most (at least one), whether the first transcript pages too and after which sequence (none:
// after the newest summary's boundary, 0 without a summary), the runs whose states the turn
// needs besides those of the pages (the runs of a projection kept from an earlier run), and the
// statuses of runs the turn knows can no longer change, which a journal may answer for those
// runs instead of reading them again.
struct TurnReads {
  std::uint32_t source_pages = 1;
  bool history = false;
  std::optional<std::int64_t> history_after;
  std::vector<std::string> states_of;
  std::map<std::string, std::string> settled;
};

// What a turn's request rests on and no step of the turn writes before the planner reads it: the
// run's own input rows and skill context, the conversation's unresolved invocations, its latest
// summary with the checkpoint behind it, and its history marks. A journal that can reads them as
// one snapshot, so a turn does not pay a trip to the store for each, and may add what the planner
// reads next, as TurnReads asks: the first pages of request sources (no cursor, kTurnSourcePage
// entries each), the first transcript pages after `history_after`, in order, and the states of
// the runs asked for (as run_states answers them).
struct TurnInputs {
  std::vector<RequestSource> run_requests;
  agent_skills::SkillContext skills;
  std::vector<UnresolvedInvocation> unresolved;
  std::optional<agent_types::context::SequencedMessage> summary;
  std::optional<agent_core::compaction::Checkpoint> checkpoint;
  HistoryMarks marks;
  std::optional<RequestSourceRead> sources;
  std::int64_t history_after = 0;
  std::vector<TranscriptPage> history;
  std::map<std::string, std::string> states;
};

// The runs whose states a transcript page needs: those of its user messages that are not
// `run_id`'s, in row order.
std::vector<std::string> runs_to_state(const std::vector<agent_types::context::JournalRow>& rows,
                                       std::string_view run_id);

// The runs of a request page's entries, in entry order.
std::vector<std::string> runs_of_entries(const RequestSourcePage& page);

// What waits for a run at one moment: whether a stop was asked, and the kinds of its pending
// queued inputs. A turn looks once and takes only the kinds that wait; a kind missing here is
// taken at the next look.
struct PendingInputs {
  bool stop = false;
  std::vector<std::string> kinds;

  bool has(std::string_view kind) const {
    for (const auto& k : kinds) {
      if (k == kind) return true;
    }
    return false;
  }
};

// What a run's turns start from, read together where the journal can: the run, its
// conversation's unresolved invocations, and what waits for it (as pending_inputs answers it)
// where the journal looked in the same trip.
struct RunOpening {
  RunRecord run;
  std::vector<UnresolvedInvocation> unresolved;
  std::optional<PendingInputs> pending;
};

// What a run's begin read besides its checks: the stop watcher's first look (whether a stop was
// asked for the run) and what its turns start from. Either is missing when it was not read or its
// read failed; the watcher then looks itself and the turns open the run themselves.
struct WatchedBegin {
  std::optional<bool> stop_requested;
  std::optional<RunOpening> opening;
};

// Declarations of the operations listed in journal_operations.def.
#define KOVRA_JOURNAL_ANSWER(...) __VA_ARGS__
#define KOVRA_JOURNAL_DECLARE_pure(answer, name, parameters) \
  virtual Task<Result<KOVRA_JOURNAL_ANSWER answer>> name parameters = 0;
#define KOVRA_JOURNAL_DECLARE_defaulted(answer, name, parameters) \
  virtual Task<Result<KOVRA_JOURNAL_ANSWER answer>> name parameters;

// Reads that build the model's context, and the run's skill material. Records owned by the
// planning and skill modules (checkpoints, skill snapshots and revisions, history answers) cross
// this interface as JSON values.
class ContextStore {
 public:
  virtual ~ContextStore() = default;

  // Whether the store keeps skill material (the skill tools are registered only then).
  virtual bool skills_enabled() const = 0;
  virtual HistorySupport history_support() const = 0;

#define KOVRA_CONTEXT_OP(kind, body, answer, name, parameters, arguments) \
  KOVRA_JOURNAL_DECLARE_##body(answer, name, parameters)
#include "kovra/agent_core/journal_operations.def"
};

// The journal of action steps written while a tool carries out a call.
class StepJournal {
 public:
  virtual ~StepJournal() = default;

#define KOVRA_STEP_OP(kind, body, answer, name, parameters, arguments) \
  KOVRA_JOURNAL_DECLARE_##body(answer, name, parameters)
#include "kovra/agent_core/journal_operations.def"
};

// A wait for a change of a run's queued inputs or stop request, armed when it is made: made
// before a look at the inputs, it is woken by a change written between that look and the wait.
class InputWatch {
 public:
  virtual ~InputWatch() = default;
  // True once something may have changed; false when `cancellation` came first. Call once.
  virtual Task<bool> changed(async::CancellationToken cancellation) = 0;
  // Whether it wakes only on a change (else after a fixed pause, whatever happened).
  virtual bool wakes_on_change() const noexcept = 0;
};

// The run journal: runs, transcript, model streams, tool invocations, queued inputs, cleanup
// holds, events and child-agent links.
class JournalStore : public ContextStore, public StepJournal {
 public:
#define KOVRA_JOURNAL_OP(kind, body, answer, name, parameters, arguments) \
  KOVRA_JOURNAL_DECLARE_##body(answer, name, parameters)
#include "kovra/agent_core/journal_operations.def"

  // A watch of the inputs of the runs (a call's approval may be answered to the run that recorded
  // it while another dispatches it). This default, for a journal that cannot tell when they
  // change, wakes after `poll` on `clock`.
  virtual std::unique_ptr<InputWatch> watch_inputs(std::span<const std::string> run_ids,
                                                   std::shared_ptr<const async::Clock> clock,
                                                   async::Duration poll) const;
  // A watch of the run's stop request alone, for the run's stop watcher; the default watches all
  // of the run's inputs.
  virtual std::unique_ptr<InputWatch> watch_stop(const std::string& run_id, std::shared_ptr<const async::Clock> clock,
                                                 async::Duration poll) const;
};

#undef KOVRA_JOURNAL_DECLARE_pure
#undef KOVRA_JOURNAL_DECLARE_defaulted

// Codes and sentences of the journal's defaults.
inline constexpr std::string_view kSkillStoreUnavailable = "skill_store_unavailable";
inline constexpr std::string_view kSkillAccessUnavailable = "skill_access_unavailable";
inline constexpr std::string_view kRecoveryUnsupported = "This journal does not support recovery";
inline constexpr std::string_view kSessionImportUnsupported = "session_import_unsupported";
inline constexpr std::string_view kAgentJournalUnavailable = "agent_journal_unavailable";

// The engine's event emitter: appends the event under the run and drops the stored record. The
// payload (an object, or null for an event that has nothing to say) is passed on as given; a failed
// append is answered unchanged and never retried.
Task<Result<void>> emit(JournalStore& journal, std::string run_id, std::string kind, json::Value payload);
// The same for an object payload, taken as it is: a caller hands its object over without a
// conversion inside its co_await, where g++ 12 frees the temporary it makes twice.
Task<Result<void>> emit(JournalStore& journal, std::string run_id, std::string kind, json::Object payload);

}  // namespace kovra::agent_core::ports
