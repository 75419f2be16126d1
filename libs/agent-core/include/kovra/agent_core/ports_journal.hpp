#pragma once
// The journal ports: everything the engine reads about a conversation and records about a run.
// ContextStore holds the reads that build the model's context and the run's skill material,
// StepJournal the action steps tools write while they carry out a call, and JournalStore, which is
// both, the run journal proper. One journal object serves every run of the process, so every
// operation may be called from many tasks at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_core/agent_requests.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_skills/context.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"

namespace kovra::agent_skills {
class SkillAccess;
}

namespace kovra::agent_core::ports {

// Checks that a skill's text fits the run's skill budget before it is loaded.
using SkillBudgetCheck = std::function<Result<void>(std::string_view text)>;

// Reads that build the model's context, and the run's skill material. Records owned by the
// planning and skill modules (checkpoints, skill snapshots and revisions, history answers) cross
// this interface as JSON values.
class ContextStore {
 public:
  virtual ~ContextStore() = default;

  // Whether the store keeps skill material (the skill tools are registered only then).
  virtual bool skills_enabled() const = 0;
  virtual Task<Result<void>> skill_store_ready();
  // Default: refused with "skill_store_unavailable".
  virtual Task<Result<void>> store_skill_snapshot(std::string key, json::Value skill);
  virtual Task<Result<std::vector<json::Value>>> skill_snapshots(std::vector<std::string> keys);
  virtual Task<Result<void>> record_skill_files(std::string run_id, std::string skill_id, std::string revision,
                                                std::vector<json::Value> entries);
  // Default: refused with "skill_access_unavailable".
  virtual Task<Result<void>> skill_access(std::string run_id, std::shared_ptr<agent_skills::SkillAccess> access);
  // Default: success; the callback is dropped without being called.
  virtual Task<Result<void>> on_skill_change(std::function<Task<Result<void>>()> callback);
  // Default: success; the token is dropped.
  virtual Task<Result<void>> watch_skills(std::string run_id, async::CancellationToken cancellation);
  virtual Task<Result<void>> end_run(std::string run_id);
  // Hands over what the model of a run resuming `resumed_run` is given again. Default: accepted,
  // nothing done, the callback dropped.
  virtual Task<Result<void>> prepare_resume(std::string resumed_run, std::string resume_run, ResumeContext context,
                                            std::function<void()> ready);
  // A resume context could not be handed over for the run. Default: success.
  virtual Task<Result<void>> resume_failed(std::string run_id);
  virtual Task<Result<std::string>> skill_context(RunRecord run) = 0;
  // The run's skill context: its catalog text and its activated skills.
  virtual Task<Result<agent_skills::SkillContext>> active_skills(std::string run_id) = 0;
  // The stored revisions the references name, in reference order; a reference without one adds
  // nothing.
  virtual Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(
      std::string run_id, std::vector<SkillReference> references) = 0;
  virtual Task<Result<json::Value>> run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                                   json::Value arguments, SkillBudgetCheck budget) = 0;
  virtual HistorySupport history_support() const = 0;
  virtual Task<Result<HistoryMarks>> history_marks(std::string session_id) = 0;
  // The stored payload of a long tool output.
  virtual Task<Result<std::string>> tool_output(std::string session_id, std::string output_id) = 0;
  // The latest checkpoint's summary message at its sequence, or nothing.
  virtual Task<Result<std::optional<agent_types::context::SequencedMessage>>> latest_summary(
      std::string session_id) = 0;
  // The next page of transcript entries after `sequence` (at most 256 rows, size-limited).
  virtual Task<Result<std::vector<agent_types::context::JournalRow>>> transcript_after(std::string session_id,
                                                                                      std::int64_t sequence) = 0;
  // Nothing when the conversation has no request sources; else one page of them, newest first.
  virtual Task<Result<std::optional<RequestSourcePage>>> request_sources(std::string session_id,
                                                                         std::optional<std::int64_t> cursor,
                                                                         std::uint32_t page_size) = 0;
  virtual Task<Result<std::map<std::string, std::string>>> run_states(std::string session_id,
                                                                      std::vector<std::string> run_ids) = 0;
  virtual Task<Result<std::vector<RequestSource>>> run_requests(std::string run_id) = 0;
  // The latest checkpoint payload, or nothing.
  virtual Task<Result<std::optional<json::Value>>> checkpoint(std::string session_id) = 0;
  // Refused when the checkpoint does not move the conversation forward.
  virtual Task<Result<void>> save_checkpoint(std::string session_id, json::Value checkpoint) = 0;
  virtual Task<Result<json::Value>> read_history(std::string session_id, json::Value source) = 0;
  virtual Task<Result<json::Value>> search_history(std::string session_id, std::string query) = 0;
  virtual Task<Result<json::Value>> search_history_page(std::string session_id, json::Value query,
                                                        std::optional<std::string> cursor) = 0;
};

// The journal of action steps written while a tool carries out a call.
class StepJournal {
 public:
  virtual ~StepJournal() = default;

  virtual Task<Result<void>> ready();
  // Records the step as "dispatching".
  virtual Task<Result<void>> begin_step(std::string invocation_id, std::uint64_t index, json::Value action) = 0;
  // Records the receipt; a step that is not "dispatching" is refused.
  virtual Task<Result<void>> finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) = 0;
  // The call's steps in step order.
  virtual Task<Result<std::vector<StepRecord>>> read_steps(std::string invocation_id) = 0;
};

// The run journal: runs, transcript, model streams, tool invocations, queued inputs, cleanup
// holds, events and child-agent links.
class JournalStore : public ContextStore, public StepJournal {
 public:
  virtual Task<Result<RunRecord>> begin_follow_up_run(agent_types::RunInput start) = 0;
  // Refused with "Run is not active" unless the run is running, and with "Stale execution
  // generation" unless the generation is the run's.
  virtual Task<Result<void>> begin_run(std::string run_id, std::uint64_t generation) = 0;
  virtual Task<Result<RunRecord>> load_run(std::string run_id) = 0;
  // The pending inputs that keep the run going, or the run marked completed. The tools' end-of-run
  // cleanup holds are recorded from the definitions and their process flags.
  virtual Task<Result<CompletionOutcome>> complete_or_continue(
      std::string run_id, std::vector<std::pair<ToolDefinition, bool>> tools) = 0;
  virtual Task<Result<void>> request_stop(std::string run_id) = 0;
  // Default: "This journal does not support recovery".
  virtual Task<Result<void>> recover_run(std::string first, std::string second);
  virtual Task<Result<void>> mark_process_cleanup(std::string run_id) = 0;
  virtual Task<Result<void>> confirm_process_cleanup(std::string run_id) = 0;
  virtual Task<Result<void>> mark_tool_cleanup(std::string run_id, ToolDefinition tool) = 0;
  virtual Task<Result<void>> confirm_tool_cleanup(std::string run_id, ToolDefinition tool) = 0;
  virtual Task<Result<bool>> resources_pending(std::string run_id) = 0;
  virtual Task<Result<void>> run_status(std::string run_id, std::string status, std::optional<std::string> code) = 0;
  // The entry's sequence.
  virtual Task<Result<std::int64_t>> append_transcript(TranscriptEntry entry) = 0;
  virtual Task<Result<void>> begin_provider_operation(std::string run_id, std::string stream_id, Settings settings,
                                                      std::string fingerprint) = 0;
  virtual Task<Result<void>> open_model_stream(std::string run_id, std::string stream_id, bool summary) = 0;
  virtual Task<Result<void>> record_model_event(std::string stream_id, ModelEvent event) = 0;
  // Closes a stream that will not be completed: true when it kept recorded content, false when it
  // was empty and was dropped.
  virtual Task<Result<bool>> close_model_stream(std::string stream_id) = 0;
  // A summary stream's content; refused with "Not a summary stream" for any other stream.
  virtual Task<Result<std::string>> summary_stream(std::string stream_id) = 0;
  virtual Task<Result<void>> complete_message(std::string run_id, std::string response_id,
                                              agent_types::context::Message message,
                                              std::vector<Invocation> invocations) = 0;
  // Moves a planned invocation to validated. A start that would touch a resource a previous
  // invocation may still affect is refused with the rejection "resource_cleanup_pending".
  virtual Task<Result<void>> start_tool(Invocation invocation) = 0;
  virtual Task<Result<void>> finish_tool(std::string invocation_id, ToolResult result) = 0;
  // Default: finish_tool with the id and the result; the limit is not used.
  virtual Task<Result<void>> record_tool_result(std::string invocation_id, ToolResult result, std::uint64_t limit);
  virtual Task<Result<std::vector<UnresolvedInvocation>>> unresolved_invocations(std::string session_id) = 0;
  virtual Task<Result<EventRecord>> append_event(std::string run_id, std::string kind, json::Object payload) = 0;
  // The next page of the conversation's events (at most 256).
  virtual Task<Result<std::vector<EventRecord>>> events_after(std::string session_id, std::int64_t sequence) = 0;
  virtual Task<Result<void>> queue_input(QueuedInput input) = 0;
  // The pending inputs of that kind, in queue order, taken out of the queue.
  virtual Task<Result<std::vector<QueuedInput>>> take_queued_inputs(std::string run_id, std::string kind) = 0;
  virtual Task<Result<void>> recover_startup() = 0;
  // Default: refused with "session_import_unsupported".
  virtual Task<Result<void>> import_session(std::string first, std::string second);
  // Default: refused with "session_import_unsupported".
  virtual Task<Result<void>> import_session_entries(json::Value record);
  // Refused with "conversation_busy" while the conversation has a running run.
  virtual Task<Result<void>> delete_conversation(std::string session_id) = 0;
  // Creates the child, its first run and its link in one transaction, once per parent invocation:
  // a repeated request gives back what the first created, with `created` false. Refusals are
  // agent refusals (a stopping parent, depth, a taken name, too many running children, a write
  // scope that overlaps a running sibling's).
  virtual Task<Result<SpawnedAgent>> spawn_agent(std::string parent_session, agents::SpawnRequest request) = 0;
  // Every agent the session started, of either kind and in any state, in creation order.
  virtual Task<Result<std::vector<ChildAgent>>> child_links(std::string parent_session) = 0;
  virtual Task<Result<std::optional<AgentLink>>> link_of_invocation(std::string invocation_id) = 0;
  // The pending grant input of the conversation's latest run.
  virtual Task<Result<std::optional<Grant>>> pending_grant(std::string session_id) = 0;
  // The link whose child is this conversation.
  virtual Task<Result<std::optional<AgentLink>>> link_of_child(std::string session_id) = 0;
  // The parent conversation that waits for reports from this run.
  virtual Task<Result<std::optional<std::string>>> parent_awaiting(std::string run_id) = 0;
  virtual Task<Result<std::vector<agent_types::agents::AgentReport>>> pending_reports(std::string parent_session) = 0;
  virtual Task<Result<std::optional<RunRecord>>> latest_run(std::string session_id) = 0;
  // Stops the child and every helper below it (a stop request for each run in progress, pending
  // messages dropped, links cancelled); the ids of the child's runs that were in progress. Refused
  // with "agent_not_found" for a session without a link.
  virtual Task<Result<std::vector<std::string>>> release_helpers(std::string child_session) = 0;
  // Whether the run was started to deliver agent messages.
  virtual Task<Result<bool>> is_parent_run(std::string run_id) = 0;
  virtual Task<Result<bool>> stop_requested(std::string run_id) = 0;

  // Child-agent operations in the shapes the agent tools and the child drivers use. Each default
  // fails with "agent_journal_unavailable", so a journal that does not keep child agents answers
  // plainly.

  // Delivers the message into the child's run in progress, or stores it in the child's inbox for
  // a new run; keyed by the request's invocation. May refuse "agent_limit_children".
  virtual Task<Result<MessageDelivery>> message_agent(agents::MessageRequest request);
  // Stores the notice as a pending report for the parent of the run's conversation; keyed by the
  // invocation. May refuse "agent_parent_gone".
  virtual Task<Result<NoticeDelivery>> record_report(agents::NoticeRequest request);
  // Sets the link's report flag when one is given, and its report-next mark when `report_next`.
  virtual Task<Result<void>> set_agent_report(std::string child_session, std::optional<bool> report,
                                              bool report_next);
  // Takes the child's pending inbox messages into a new run begun from `next` (request id and
  // prompt filled in here); none when nothing is pending.
  virtual Task<Result<std::optional<RunRecord>>> take_inbox(agent_types::RunInput next,
                                                            std::vector<std::string> write_scope);
  // Marks the child's pending inbox messages failed with `code` and stores one report for the
  // parent; none when nothing was pending.
  virtual Task<Result<std::optional<agent_types::agents::AgentReport>>> fail_inbox(std::string child_session,
                                                                                    std::string code);
  // Interrupted helpers whose interruption report is still pending, in link creation order.
  virtual Task<Result<std::vector<std::string>>> children_with_reports();
  // Withdraws the pending report of the child's interrupted run and begins the run that resumes
  // it from `resume`; none when the child is no longer such a helper.
  virtual Task<Result<std::optional<RunRecord>>> withdraw_reports(agent_types::RunInput resume,
                                                                  std::vector<std::string> write_scope);
  // Begins a run of the parent whose first input is its pending reports (request id filled in
  // here, `prompt` kept as the run's placeholder); none while it has a run in progress or nothing
  // waits.
  virtual Task<Result<std::optional<RunRecord>>> consume_reports(agent_types::RunInput next);
  // Children with pending inbox messages and no run in progress.
  virtual Task<Result<std::vector<std::string>>> children_with_inbox();
  // Parents with pending agent reports and no run in progress.
  virtual Task<Result<std::vector<std::string>>> parents_with_reports();

  // Refused with "fork_source_unknown" when there is nothing to copy.
  virtual Task<Result<void>> fork_conversation(std::string source_session, std::string new_session) = 0;
};

// Codes and sentences of the journal's defaults.
inline constexpr std::string_view kSkillStoreUnavailable = "skill_store_unavailable";
inline constexpr std::string_view kSkillAccessUnavailable = "skill_access_unavailable";
inline constexpr std::string_view kRecoveryUnsupported = "This journal does not support recovery";
inline constexpr std::string_view kSessionImportUnsupported = "session_import_unsupported";
inline constexpr std::string_view kAgentJournalUnavailable = "agent_journal_unavailable";

// The engine's event emitter: appends the event under the run and drops the stored record. The
// payload is passed on as given; a failed append is answered unchanged and never retried.
Task<Result<void>> emit(JournalStore& journal, std::string run_id, std::string kind, json::Object payload);

}  // namespace kovra::agent_core::ports
