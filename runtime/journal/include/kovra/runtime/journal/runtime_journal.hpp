#pragma once
// The run journal on the state database: the engine's journal port served by store operations,
// each port call one job of the journal bridge. Summary streams (which have no stream row) live in
// the object's own map, so a second journal over the same database does not know them.
//
// The prepared context of a resumed run is not kept: the port's defaults accept it and do nothing.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_core/journal_overrides.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/runtime/journal/journal_job.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::journal {

namespace ports = agent_core::ports;
template <class T>
using Task = async::Task<T>;
using agent_core::ToolResult;
using agent_types::Grant;
using agent_types::Invocation;
using agent_types::ToolDefinition;
using agent_types::context::Message;
using agent_types::settings::Settings;

inline constexpr std::string_view kNotSummaryStream = "Not a summary stream";
inline constexpr std::string_view kIdentityChanged = "Provider response identity changed";
inline constexpr std::string_view kBuiltInProvider = "kovra";
inline constexpr std::string_view kModelUnavailable = "kovra_model_unavailable";
inline constexpr std::int64_t kJournalEventPage = 256;

// The machine a loaded run's instructions describe its grant against: the X display and the login
// shell, which are no part of the database. Given by whoever puts the runtime together; asked once
// per run.
using HostProbe = std::function<tools_common::permissions::Host()>;

class RunHosts;
class SummaryParses;

class RuntimeJournal final : public ports::JournalStore {
 public:
  RuntimeJournal(std::shared_ptr<JournalDatabase> db, HostProbe probe);

  // The built-in provider's model table: which provider serves each model it offers. Until it is
  // set, a model call through the built-in provider is refused before it is recorded.
  void set_provider_models(std::map<std::string, std::string> models);

  // The run's skill snapshot lives in the state database, so the engine offers the skill tools.
  bool skills_enabled() const override { return true; }
  ports::HistorySupport history_support() const override { return {true, true}; }
  // The same search under the caller's token: "history_cancelled" once it is cancelled.
  Task<Result<json::Value>> search_history_page(std::string session_id, json::Value query,
                                                std::optional<std::string> cursor,
                                                async::CancellationToken cancellation);

  // Every operation of the ports without a default, and these defaults replaced: a planned turn,
  // a stream with its provider operation and an answer's text pieces each commit as one
  // transaction; a run's begin with its first stop look and its opening, a run's opening, a turn's
  // inputs, what waits for a run, and a transcript or request page with its run states are each
  // read in one job; child agents are kept in the state database; and a call whose worker was
  // given up on gives back what it holds once that worker ends.
#define KOVRA_JOURNAL_REPLACES RUNTIME_JOURNAL_REPLACES_
#define RUNTIME_JOURNAL_REPLACES_record_planned_turn KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_turn_inputs KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_open_run KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_begin_watched_run KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_pending_inputs KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_transcript_page KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_request_sources_with_states KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_open_provider_stream KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_record_model_events KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_message_agent KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_record_report KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_set_agent_report KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_take_inbox KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_fail_inbox KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_children_with_reports KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_withdraw_reports KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_consume_reports KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_children_with_inbox KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_parents_with_reports KOVRA_JOURNAL_REPLACED
#define RUNTIME_JOURNAL_REPLACES_settle_abandoned_call KOVRA_JOURNAL_REPLACED
#include "kovra/agent_core/journal_overrides.def"

  // Woken by the store when an input is queued for the run or its stop is requested (the stop
  // watch: only by the stop), never by a clock.
  std::unique_ptr<ports::InputWatch> watch_inputs(std::span<const std::string> run_ids,
                                                  std::shared_ptr<const async::Clock> clock,
                                                  async::Duration poll) const override;
  std::unique_ptr<ports::InputWatch> watch_stop(const std::string& run_id, std::shared_ptr<const async::Clock> clock,
                                                async::Duration poll) const override;

 private:
  struct SummaryStream {
    std::string conversation_id;
    std::string run_id;
    std::string text;
  };

  // `where`: the journal operation asking, which a failure of the store names in the log.
  template <class F>
  auto job(JobKind kind, F work, std::source_location where = std::source_location::current()) {
    return run_job(db_, kind, std::move(work), where);
  }

  // Forgets the citations gathered for a stream that closed or completed.
  void drop_citations(const std::string& stream_id);

  // The provider that serves the settings' model: the settings' own, or for the built-in provider
  // the one its model table names.
  Result<std::string> provider_route(const Settings& settings);

  std::shared_ptr<JournalDatabase> db_;
  // The host each live run was described against, shared with the jobs that load runs.
  std::shared_ptr<RunHosts> hosts_;
  std::mutex provider_mutex_;
  std::optional<std::map<std::string, std::string>> provider_models_;
  std::mutex summary_mutex_;
  std::map<std::string, SummaryStream> summary_streams_;
  // Citations of each open answer stream so far; every new one republishes the whole list. Shared
  // with the jobs that write them, which may outlive a caller that stopped waiting.
  struct StreamCitations {
    std::mutex lock;
    std::map<std::string, std::vector<agent_types::hosted::Citation>> lists;
  };
  std::shared_ptr<StreamCitations> citations_ = std::make_shared<StreamCitations>();
  // The newest summary row of recent conversations, parsed (summary_parses.hpp).
  std::shared_ptr<SummaryParses> summaries_;
};

}  // namespace kovra::runtime::journal
