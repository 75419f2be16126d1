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
#include <string>
#include <utility>
#include <vector>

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

class RuntimeJournal final : public ports::JournalStore {
 public:
  RuntimeJournal(std::shared_ptr<JournalDatabase> db, HostProbe probe);

  // The built-in provider's model table: which provider serves each model it offers. Until it is
  // set, a model call through the built-in provider is refused before it is recorded.
  void set_provider_models(std::map<std::string, std::string> models);

  // ContextStore
  // The run's skill snapshot lives in the state database, so the engine offers the skill tools.
  bool skills_enabled() const override { return true; }
  Task<Result<std::string>> skill_context(ports::RunRecord run) override;
  Task<Result<agent_skills::SkillContext>> active_skills(std::string run_id) override;
  Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(
      std::string run_id, std::vector<ports::SkillReference> references) override;
  Task<Result<json::Value>> run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                           json::Value arguments, ports::SkillBudgetCheck budget) override;
  ports::HistorySupport history_support() const override { return {true, true}; }
  Task<Result<ports::HistoryMarks>> history_marks(std::string session_id) override;
  Task<Result<std::string>> tool_output(std::string session_id, std::string output_id) override;
  Task<Result<std::optional<agent_types::context::SequencedMessage>>> latest_summary(std::string session_id) override;
  Task<Result<std::vector<agent_types::context::JournalRow>>> transcript_after(std::string session_id,
                                                                              std::int64_t sequence) override;
  Task<Result<std::optional<ports::RequestSourcePage>>> request_sources(std::string session_id,
                                                                        std::optional<std::int64_t> cursor,
                                                                        std::uint32_t page_size) override;
  Task<Result<std::map<std::string, std::string>>> run_states(std::string session_id,
                                                              std::vector<std::string> run_ids) override;
  Task<Result<std::vector<ports::RequestSource>>> run_requests(std::string run_id) override;
  Task<Result<std::optional<agent_core::compaction::Checkpoint>>> checkpoint(std::string session_id) override;
  Task<Result<void>> save_checkpoint(std::string session_id, agent_core::compaction::Checkpoint checkpoint) override;
  Task<Result<json::Value>> read_history(std::string session_id, json::Value source) override;
  Task<Result<json::Value>> search_history(std::string session_id, std::string query) override;
  Task<Result<json::Value>> search_history_page(std::string session_id, json::Value query,
                                                std::optional<std::string> cursor) override;
  // The same search under the caller's token: "history_cancelled" once it is cancelled.
  Task<Result<json::Value>> search_history_page(std::string session_id, json::Value query,
                                                std::optional<std::string> cursor,
                                                async::CancellationToken cancellation);

  // StepJournal
  Task<Result<void>> begin_step(std::string invocation_id, std::uint64_t index, json::Value action) override;
  Task<Result<void>> finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) override;
  Task<Result<std::vector<ports::StepRecord>>> read_steps(std::string invocation_id) override;

  // JournalStore
  Task<Result<ports::RunRecord>> begin_follow_up_run(agent_types::RunInput start) override;
  Task<Result<void>> begin_run(std::string run_id, std::uint64_t generation) override;
  Task<Result<ports::RunRecord>> load_run(std::string run_id) override;
  Task<Result<ports::CompletionOutcome>> complete_or_continue(
      std::string run_id, std::vector<std::pair<ToolDefinition, bool>> tools) override;
  Task<Result<void>> request_stop(std::string run_id) override;
  Task<Result<void>> mark_process_cleanup(std::string run_id) override;
  Task<Result<void>> confirm_process_cleanup(std::string run_id) override;
  Task<Result<void>> mark_tool_cleanup(std::string run_id, ToolDefinition tool) override;
  Task<Result<void>> confirm_tool_cleanup(std::string run_id, ToolDefinition tool) override;
  Task<Result<bool>> resources_pending(std::string run_id) override;
  Task<Result<void>> run_status(std::string run_id, std::string status, std::optional<std::string> code) override;
  Task<Result<std::int64_t>> append_transcript(ports::TranscriptEntry entry) override;
  Task<Result<void>> begin_provider_operation(std::string run_id, std::string stream_id, Settings settings,
                                              std::string fingerprint) override;
  Task<Result<void>> open_model_stream(std::string run_id, std::string stream_id, bool summary) override;
  // The stream row and its provider operation in one transaction.
  Task<Result<void>> open_provider_stream(std::string run_id, std::string stream_id, Settings settings,
                                          std::string fingerprint) override;
  Task<Result<void>> record_model_event(std::string stream_id, ports::ModelEvent event) override;
  // Text pieces of an answer stream in one transaction; anything else one event at a time.
  Task<Result<void>> record_model_events(std::string stream_id, std::vector<ports::ModelEvent> events) override;
  Task<Result<bool>> close_model_stream(std::string stream_id) override;
  Task<Result<std::string>> summary_stream(std::string stream_id) override;
  Task<Result<void>> complete_message(std::string run_id, std::string response_id, Message message,
                                      std::vector<Invocation> invocations) override;
  Task<Result<void>> start_tool(Invocation invocation) override;
  Task<Result<void>> finish_tool(std::string invocation_id, ToolResult result) override;
  Task<Result<std::vector<ports::UnresolvedInvocation>>> unresolved_invocations(std::string session_id) override;
  Task<Result<ports::EventRecord>> append_event(std::string run_id, std::string kind, json::Value payload) override;
  // The turn's transcript entries and its planning event in one transaction.
  Task<Result<void>> record_planned_turn(std::vector<ports::TranscriptEntry> entries, std::string run_id,
                                         std::string kind, json::Value payload) override;
  Task<Result<std::vector<ports::EventRecord>>> events_after(std::string session_id, std::int64_t sequence) override;
  Task<Result<void>> queue_input(ports::QueuedInput input) override;
  Task<Result<std::vector<ports::QueuedInput>>> take_queued_inputs(std::string run_id, std::string kind) override;
  Task<Result<void>> recover_startup() override;
  Task<Result<void>> delete_conversation(std::string session_id) override;
  Task<Result<ports::SpawnedAgent>> spawn_agent(std::string parent_session, agent_core::agents::SpawnRequest request) override;
  Task<Result<std::vector<ports::ChildAgent>>> child_links(std::string parent_session) override;
  Task<Result<std::optional<ports::AgentLink>>> link_of_invocation(std::string invocation_id) override;
  Task<Result<std::optional<Grant>>> pending_grant(std::string session_id) override;
  Task<Result<std::optional<ports::AgentLink>>> link_of_child(std::string session_id) override;
  Task<Result<std::optional<std::string>>> parent_awaiting(std::string run_id) override;
  Task<Result<std::vector<agent_types::agents::AgentReport>>> pending_reports(std::string parent_session) override;
  Task<Result<std::optional<ports::RunRecord>>> latest_run(std::string session_id) override;
  Task<Result<std::vector<std::string>>> release_helpers(std::string child_session) override;
  Task<Result<bool>> is_parent_run(std::string run_id) override;
  Task<Result<bool>> stop_requested(std::string run_id) override;
  Task<Result<void>> fork_conversation(std::string source_session, std::string new_session) override;
  Task<Result<ports::MessageDelivery>> message_agent(agent_core::agents::MessageRequest request) override;
  Task<Result<ports::NoticeDelivery>> record_report(agent_core::agents::NoticeRequest request) override;
  Task<Result<void>> set_agent_report(std::string child_session, std::optional<bool> report,
                                      bool report_next) override;
  Task<Result<std::optional<ports::RunRecord>>> take_inbox(agent_types::RunInput next,
                                                           std::vector<std::string> write_scope) override;
  Task<Result<std::optional<agent_types::agents::AgentReport>>> fail_inbox(std::string child_session,
                                                                            std::string code) override;
  Task<Result<std::vector<std::string>>> children_with_reports() override;
  Task<Result<std::optional<ports::RunRecord>>> withdraw_reports(agent_types::RunInput resume,
                                                                 std::vector<std::string> write_scope) override;
  Task<Result<std::optional<ports::RunRecord>>> consume_reports(agent_types::RunInput next) override;
  Task<Result<std::vector<std::string>>> children_with_inbox() override;
  Task<Result<std::vector<std::string>>> parents_with_reports() override;


 private:
  struct SummaryStream {
    std::string conversation_id;
    std::string run_id;
    std::string text;
  };

  template <class F>
  auto job(JobKind kind, F work) {
    return run_job(db_, kind, std::move(work));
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
};

}  // namespace kovra::runtime::journal
