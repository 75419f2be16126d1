#pragma once
// A run's journal as seen by work the run may give up on (its turn loop after the grace, its tool
// cleanup after the deadline): every write first takes a pass from the run's gate, so once the run
// has closed the gate and recorded its status, nothing the abandoned work writes reaches the
// journal. Reads go through unchanged.

#include <memory>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/supervise.hpp"

namespace kovra::agent_core::engine {

inline constexpr std::string_view kJournalFenced = "The run no longer accepts this work's journal writes";

namespace fence {

// The journal's own record names, as its interface spells them.
using namespace ports;  // NOLINT

class FencedJournal final : public ports::JournalStore {
 public:
  FencedJournal(std::shared_ptr<ports::JournalStore> inner, async::OutputGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  bool skills_enabled() const override;
  Task<Result<void>> skill_store_ready() override;
  Task<Result<void>> store_skill_snapshot(std::string key, json::Value skill) override;
  Task<Result<std::vector<json::Value>>> skill_snapshots(std::vector<std::string> keys) override;
  Task<Result<void>> record_skill_files(std::string run_id, std::string skill_id, std::string revision,
                                        std::vector<json::Value> entries) override;
  Task<Result<void>> skill_access(std::string run_id, std::shared_ptr<agent_skills::SkillAccess> access) override;
  Task<Result<void>> on_skill_change(std::function<Task<Result<void>>()> callback) override;
  Task<Result<void>> watch_skills(std::string run_id, async::CancellationToken cancellation) override;
  Task<Result<void>> end_run(std::string run_id) override;
  Task<Result<std::string>> skill_context(RunRecord run) override;
  Task<Result<agent_skills::SkillContext>> active_skills(std::string run_id) override;
  Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(
      std::string run_id, std::vector<SkillReference> references) override;
  Task<Result<json::Value>> run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                           json::Value arguments, SkillBudgetCheck budget) override;
  HistorySupport history_support() const override;
  Task<Result<HistoryMarks>> history_marks(std::string session_id) override;
  Task<Result<std::string>> tool_output(std::string session_id, std::string output_id) override;
  Task<Result<std::optional<agent_types::context::SequencedMessage>>> latest_summary(std::string session_id) override;
  Task<Result<std::vector<agent_types::context::JournalRow>>> transcript_after(std::string session_id,
                                                                               std::int64_t sequence) override;
  Task<Result<std::optional<RequestSourcePage>>> request_sources(std::string session_id,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::uint32_t page_size) override;
  Task<Result<std::map<std::string, std::string>>> run_states(std::string session_id,
                                                              std::vector<std::string> run_ids) override;
  Task<Result<std::vector<RequestSource>>> run_requests(std::string run_id) override;
  Task<Result<std::optional<json::Value>>> checkpoint(std::string session_id) override;
  Task<Result<void>> save_checkpoint(std::string session_id, json::Value checkpoint) override;
  Task<Result<json::Value>> read_history(std::string session_id, json::Value source) override;
  Task<Result<json::Value>> search_history(std::string session_id, std::string query) override;
  Task<Result<json::Value>> search_history_page(std::string session_id, json::Value query,
                                                std::optional<std::string> cursor) override;
  Task<Result<void>> ready() override;
  Task<Result<void>> begin_step(std::string invocation_id, std::uint64_t index, json::Value action) override;
  Task<Result<void>> finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) override;
  Task<Result<std::vector<StepRecord>>> read_steps(std::string invocation_id) override;
  Task<Result<RunRecord>> begin_follow_up_run(agent_types::RunInput start) override;
  Task<Result<void>> begin_run(std::string run_id, std::uint64_t generation) override;
  Task<Result<RunRecord>> load_run(std::string run_id) override;
  Task<Result<CompletionOutcome>> complete_or_continue(std::string run_id,
                                                       std::vector<std::pair<ToolDefinition, bool>> tools) override;
  Task<Result<void>> request_stop(std::string run_id) override;
  Task<Result<void>> recover_run(std::string first, std::string second) override;
  Task<Result<void>> mark_process_cleanup(std::string run_id) override;
  Task<Result<void>> confirm_process_cleanup(std::string run_id) override;
  Task<Result<void>> mark_tool_cleanup(std::string run_id, ToolDefinition tool) override;
  Task<Result<void>> confirm_tool_cleanup(std::string run_id, ToolDefinition tool) override;
  Task<Result<bool>> resources_pending(std::string run_id) override;
  Task<Result<void>> run_status(std::string run_id, std::string status, std::optional<std::string> code) override;
  Task<Result<std::int64_t>> append_transcript(TranscriptEntry entry) override;
  Task<Result<void>> begin_provider_operation(std::string run_id, std::string stream_id, Settings settings,
                                              std::string fingerprint) override;
  Task<Result<void>> open_model_stream(std::string run_id, std::string stream_id, bool summary) override;
  Task<Result<void>> record_model_event(std::string stream_id, ModelEvent event) override;
  Task<Result<bool>> close_model_stream(std::string stream_id) override;
  Task<Result<std::string>> summary_stream(std::string stream_id) override;
  Task<Result<void>> complete_message(std::string run_id, std::string response_id,
                                      agent_types::context::Message message,
                                      std::vector<Invocation> invocations) override;
  Task<Result<void>> start_tool(Invocation invocation) override;
  Task<Result<void>> finish_tool(std::string invocation_id, ToolResult result) override;
  Task<Result<void>> record_tool_result(std::string invocation_id, ToolResult result, std::uint64_t limit) override;
  Task<Result<std::vector<UnresolvedInvocation>>> unresolved_invocations(std::string session_id) override;
  Task<Result<EventRecord>> append_event(std::string run_id, std::string kind, json::Object payload) override;
  Task<Result<std::vector<EventRecord>>> events_after(std::string session_id, std::int64_t sequence) override;
  Task<Result<void>> queue_input(QueuedInput input) override;
  Task<Result<std::vector<QueuedInput>>> take_queued_inputs(std::string run_id, std::string kind) override;
  Task<Result<void>> recover_startup() override;
  Task<Result<void>> import_session(std::string first, std::string second) override;
  Task<Result<void>> import_session_entries(json::Value record) override;
  Task<Result<void>> delete_conversation(std::string session_id) override;
  Task<Result<SpawnedAgent>> spawn_agent(std::string parent_session, agents::SpawnRequest request) override;
  Task<Result<std::vector<ChildAgent>>> child_links(std::string parent_session) override;
  Task<Result<std::optional<AgentLink>>> link_of_invocation(std::string invocation_id) override;
  Task<Result<std::optional<Grant>>> pending_grant(std::string session_id) override;
  Task<Result<std::optional<AgentLink>>> link_of_child(std::string session_id) override;
  Task<Result<std::optional<std::string>>> parent_awaiting(std::string run_id) override;
  Task<Result<std::vector<agent_types::agents::AgentReport>>> pending_reports(std::string parent_session) override;
  Task<Result<std::optional<RunRecord>>> consume_reports(agent_types::RunInput next) override;
  Task<Result<std::optional<RunRecord>>> latest_run(std::string session_id) override;
  Task<Result<MessageDelivery>> message_agent(agents::MessageRequest request) override;
  Task<Result<std::optional<RunRecord>>> take_inbox(agent_types::RunInput next,
                                                           std::vector<std::string> write_scope) override;
  Task<Result<std::vector<std::string>>> release_helpers(std::string parent_session) override;
  Task<Result<NoticeDelivery>> record_report(agents::NoticeRequest request) override;
  Task<Result<void>> set_agent_report(std::string child_session, std::optional<bool> report, bool report_next) override;
  Task<Result<bool>> is_parent_run(std::string run_id) override;
  Task<Result<bool>> stop_requested(std::string run_id) override;
  Task<Result<std::optional<agent_types::agents::AgentReport>>> fail_inbox(std::string child_session,
                                                                            std::string code) override;
  Task<Result<std::vector<std::string>>> children_with_reports() override;
  Task<Result<std::vector<std::string>>> children_with_inbox() override;
  Task<Result<std::vector<std::string>>> parents_with_reports() override;
  Task<Result<std::optional<RunRecord>>> withdraw_reports(agent_types::RunInput resume,
                                                                 std::vector<std::string> write_scope) override;
  Task<Result<void>> fork_conversation(std::string source_session, std::string new_session) override;

 private:
  static Error fenced();

  std::shared_ptr<ports::JournalStore> inner_;
  async::OutputGate gate_;
};

}  // namespace fence

using fence::FencedJournal;

}  // namespace kovra::agent_core::engine
