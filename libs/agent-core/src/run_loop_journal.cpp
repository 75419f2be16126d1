// The fenced journal: writes pass the run's gate, reads are forwarded.

#include "kovra/agent_core/run_loop_journal.hpp"

#include "kovra/agent_core/engine.hpp"

namespace kovra::agent_core::engine {

Agent Agent::with_journal(std::shared_ptr<ports::JournalStore> journal) const {
  Agent copy = *this;
  copy.journal_ = std::move(journal);
  return copy;
}

namespace fence {

Error FencedJournal::fenced() { return Error("journal_fenced", std::string(kJournalFenced)); }

bool FencedJournal::skills_enabled() const { return inner_->skills_enabled(); }

Task<Result<void>> FencedJournal::skill_store_ready() { co_return co_await inner_->skill_store_ready(); }

Task<Result<void>> FencedJournal::store_skill_snapshot(std::string key, json::Value skill) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->store_skill_snapshot(std::move(key), std::move(skill));
}

Task<Result<std::vector<json::Value>>> FencedJournal::skill_snapshots(std::vector<std::string> keys) {
  co_return co_await inner_->skill_snapshots(std::move(keys));
}

Task<Result<void>> FencedJournal::record_skill_files(std::string run_id, std::string skill_id, std::string revision,
                                                     std::vector<json::Value> entries) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->record_skill_files(std::move(run_id), std::move(skill_id), std::move(revision),
                                                std::move(entries));
}

Task<Result<void>> FencedJournal::skill_access(std::string run_id, std::shared_ptr<agent_skills::SkillAccess> access) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->skill_access(std::move(run_id), std::move(access));
}

Task<Result<void>> FencedJournal::on_skill_change(std::function<Task<Result<void>>()> callback) {
  co_return co_await inner_->on_skill_change(std::move(callback));
}

Task<Result<void>> FencedJournal::watch_skills(std::string run_id, async::CancellationToken cancellation) {
  co_return co_await inner_->watch_skills(std::move(run_id), std::move(cancellation));
}

Task<Result<void>> FencedJournal::end_run(std::string run_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->end_run(std::move(run_id));
}

Task<Result<std::string>> FencedJournal::skill_context(RunRecord run) {
  co_return co_await inner_->skill_context(std::move(run));
}

Task<Result<agent_skills::SkillContext>> FencedJournal::active_skills(std::string run_id) {
  co_return co_await inner_->active_skills(std::move(run_id));
}

Task<Result<std::vector<agent_skills::ActivatedSkill>>> FencedJournal::skill_revisions(
    std::string run_id, std::vector<SkillReference> references) {
  co_return co_await inner_->skill_revisions(std::move(run_id), std::move(references));
}

Task<Result<json::Value>> FencedJournal::run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                                        json::Value arguments, SkillBudgetCheck budget) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->run_skill_tool(std::move(run_id), std::move(call_id), std::move(name),
                                            std::move(arguments), std::move(budget));
}

HistorySupport FencedJournal::history_support() const { return inner_->history_support(); }

Task<Result<HistoryMarks>> FencedJournal::history_marks(std::string session_id) {
  co_return co_await inner_->history_marks(std::move(session_id));
}

Task<Result<std::string>> FencedJournal::tool_output(std::string session_id, std::string output_id) {
  co_return co_await inner_->tool_output(std::move(session_id), std::move(output_id));
}

Task<Result<std::optional<agent_types::context::SequencedMessage>>> FencedJournal::latest_summary(
    std::string session_id) {
  co_return co_await inner_->latest_summary(std::move(session_id));
}

Task<Result<std::vector<agent_types::context::JournalRow>>> FencedJournal::transcript_after(std::string session_id,
                                                                                            std::int64_t sequence) {
  co_return co_await inner_->transcript_after(std::move(session_id), std::move(sequence));
}

Task<Result<std::optional<RequestSourcePage>>> FencedJournal::request_sources(std::string session_id,
                                                                              std::optional<std::int64_t> cursor,
                                                                              std::uint32_t page_size) {
  co_return co_await inner_->request_sources(std::move(session_id), std::move(cursor), std::move(page_size));
}

Task<Result<std::map<std::string, std::string>>> FencedJournal::run_states(std::string session_id,
                                                                           std::vector<std::string> run_ids) {
  co_return co_await inner_->run_states(std::move(session_id), std::move(run_ids));
}

Task<Result<std::vector<RequestSource>>> FencedJournal::run_requests(std::string run_id) {
  co_return co_await inner_->run_requests(std::move(run_id));
}

Task<Result<std::optional<json::Value>>> FencedJournal::checkpoint(std::string session_id) {
  co_return co_await inner_->checkpoint(std::move(session_id));
}

Task<Result<void>> FencedJournal::save_checkpoint(std::string session_id, json::Value checkpoint) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->save_checkpoint(std::move(session_id), std::move(checkpoint));
}

Task<Result<json::Value>> FencedJournal::read_history(std::string session_id, json::Value source) {
  co_return co_await inner_->read_history(std::move(session_id), std::move(source));
}

Task<Result<json::Value>> FencedJournal::search_history(std::string session_id, std::string query) {
  co_return co_await inner_->search_history(std::move(session_id), std::move(query));
}

Task<Result<json::Value>> FencedJournal::search_history_page(std::string session_id, json::Value query,
                                                             std::optional<std::string> cursor) {
  co_return co_await inner_->search_history_page(std::move(session_id), std::move(query), std::move(cursor));
}

Task<Result<void>> FencedJournal::ready() { co_return co_await inner_->ready(); }

Task<Result<void>> FencedJournal::begin_step(std::string invocation_id, std::uint64_t index, json::Value action) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->begin_step(std::move(invocation_id), std::move(index), std::move(action));
}

Task<Result<void>> FencedJournal::finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->finish_step(std::move(invocation_id), std::move(index), std::move(receipt));
}

Task<Result<std::vector<StepRecord>>> FencedJournal::read_steps(std::string invocation_id) {
  co_return co_await inner_->read_steps(std::move(invocation_id));
}

Task<Result<RunRecord>> FencedJournal::begin_follow_up_run(agent_types::RunInput start) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->begin_follow_up_run(std::move(start));
}

Task<Result<void>> FencedJournal::begin_run(std::string run_id, std::uint64_t generation) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->begin_run(std::move(run_id), std::move(generation));
}

Task<Result<RunRecord>> FencedJournal::load_run(std::string run_id) {
  co_return co_await inner_->load_run(std::move(run_id));
}

Task<Result<CompletionOutcome>> FencedJournal::complete_or_continue(
    std::string run_id, std::vector<std::pair<ToolDefinition, bool>> tools) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->complete_or_continue(std::move(run_id), std::move(tools));
}

Task<Result<void>> FencedJournal::request_stop(std::string run_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->request_stop(std::move(run_id));
}

Task<Result<void>> FencedJournal::recover_run(std::string first, std::string second) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->recover_run(std::move(first), std::move(second));
}

Task<Result<void>> FencedJournal::mark_process_cleanup(std::string run_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->mark_process_cleanup(std::move(run_id));
}

Task<Result<void>> FencedJournal::confirm_process_cleanup(std::string run_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->confirm_process_cleanup(std::move(run_id));
}

Task<Result<void>> FencedJournal::mark_tool_cleanup(std::string run_id, ToolDefinition tool) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->mark_tool_cleanup(std::move(run_id), std::move(tool));
}

Task<Result<void>> FencedJournal::confirm_tool_cleanup(std::string run_id, ToolDefinition tool) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->confirm_tool_cleanup(std::move(run_id), std::move(tool));
}

Task<Result<bool>> FencedJournal::resources_pending(std::string run_id) {
  co_return co_await inner_->resources_pending(std::move(run_id));
}

Task<Result<void>> FencedJournal::run_status(std::string run_id, std::string status, std::optional<std::string> code) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->run_status(std::move(run_id), std::move(status), std::move(code));
}

Task<Result<std::int64_t>> FencedJournal::append_transcript(TranscriptEntry entry) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->append_transcript(std::move(entry));
}

Task<Result<void>> FencedJournal::begin_provider_operation(std::string run_id, std::string stream_id, Settings settings,
                                                           std::string fingerprint) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->begin_provider_operation(std::move(run_id), std::move(stream_id), std::move(settings),
                                                      std::move(fingerprint));
}

Task<Result<void>> FencedJournal::open_model_stream(std::string run_id, std::string stream_id, bool summary) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->open_model_stream(std::move(run_id), std::move(stream_id), std::move(summary));
}

Task<Result<void>> FencedJournal::record_model_event(std::string stream_id, ModelEvent event) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->record_model_event(std::move(stream_id), std::move(event));
}

Task<Result<bool>> FencedJournal::close_model_stream(std::string stream_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->close_model_stream(std::move(stream_id));
}

Task<Result<std::string>> FencedJournal::summary_stream(std::string stream_id) {
  co_return co_await inner_->summary_stream(std::move(stream_id));
}

Task<Result<void>> FencedJournal::complete_message(std::string run_id, std::string response_id,
                                                   agent_types::context::Message message,
                                                   std::vector<Invocation> invocations) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->complete_message(std::move(run_id), std::move(response_id), std::move(message),
                                              std::move(invocations));
}

Task<Result<void>> FencedJournal::start_tool(Invocation invocation) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->start_tool(std::move(invocation));
}

Task<Result<void>> FencedJournal::finish_tool(std::string invocation_id, ToolResult result) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->finish_tool(std::move(invocation_id), std::move(result));
}

Task<Result<void>> FencedJournal::record_tool_result(std::string invocation_id, ToolResult result,
                                                     std::uint64_t limit) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->record_tool_result(std::move(invocation_id), std::move(result), std::move(limit));
}

Task<Result<std::vector<UnresolvedInvocation>>> FencedJournal::unresolved_invocations(std::string session_id) {
  co_return co_await inner_->unresolved_invocations(std::move(session_id));
}

Task<Result<EventRecord>> FencedJournal::append_event(std::string run_id, std::string kind, json::Object payload) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->append_event(std::move(run_id), std::move(kind), std::move(payload));
}

Task<Result<std::vector<EventRecord>>> FencedJournal::events_after(std::string session_id, std::int64_t sequence) {
  co_return co_await inner_->events_after(std::move(session_id), std::move(sequence));
}

Task<Result<void>> FencedJournal::queue_input(QueuedInput input) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->queue_input(std::move(input));
}

Task<Result<std::vector<QueuedInput>>> FencedJournal::take_queued_inputs(std::string run_id, std::string kind) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->take_queued_inputs(std::move(run_id), std::move(kind));
}

Task<Result<void>> FencedJournal::recover_startup() {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->recover_startup();
}

Task<Result<void>> FencedJournal::import_session(std::string first, std::string second) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->import_session(std::move(first), std::move(second));
}

Task<Result<void>> FencedJournal::import_session_entries(json::Value record) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->import_session_entries(std::move(record));
}

Task<Result<void>> FencedJournal::delete_conversation(std::string session_id) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->delete_conversation(std::move(session_id));
}

Task<Result<SpawnedAgent>> FencedJournal::spawn_agent(std::string parent_session, agents::SpawnRequest request) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->spawn_agent(std::move(parent_session), std::move(request));
}

Task<Result<std::vector<ChildAgent>>> FencedJournal::child_links(std::string parent_session) {
  co_return co_await inner_->child_links(std::move(parent_session));
}

Task<Result<std::optional<AgentLink>>> FencedJournal::link_of_invocation(std::string invocation_id) {
  co_return co_await inner_->link_of_invocation(std::move(invocation_id));
}

Task<Result<std::optional<Grant>>> FencedJournal::pending_grant(std::string session_id) {
  co_return co_await inner_->pending_grant(std::move(session_id));
}

Task<Result<std::optional<AgentLink>>> FencedJournal::link_of_child(std::string session_id) {
  co_return co_await inner_->link_of_child(std::move(session_id));
}

Task<Result<std::optional<std::string>>> FencedJournal::parent_awaiting(std::string run_id) {
  co_return co_await inner_->parent_awaiting(std::move(run_id));
}

Task<Result<std::vector<agent_types::agents::AgentReport>>> FencedJournal::pending_reports(std::string parent_session) {
  co_return co_await inner_->pending_reports(std::move(parent_session));
}

Task<Result<std::optional<RunRecord>>> FencedJournal::consume_reports(agent_types::RunInput next) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->consume_reports(std::move(next));
}

Task<Result<std::optional<RunRecord>>> FencedJournal::latest_run(std::string session_id) {
  co_return co_await inner_->latest_run(std::move(session_id));
}

Task<Result<MessageDelivery>> FencedJournal::message_agent(agents::MessageRequest request) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->message_agent(std::move(request));
}

Task<Result<std::optional<RunRecord>>> FencedJournal::take_inbox(agent_types::RunInput next,
                                                                 std::vector<std::string> write_scope) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->take_inbox(std::move(next), std::move(write_scope));
}

Task<Result<std::vector<std::string>>> FencedJournal::release_helpers(std::string parent_session) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->release_helpers(std::move(parent_session));
}

Task<Result<NoticeDelivery>> FencedJournal::record_report(agents::NoticeRequest request) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->record_report(std::move(request));
}

Task<Result<void>> FencedJournal::set_agent_report(std::string child_session, std::optional<bool> report,
                                                   bool report_next) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->set_agent_report(std::move(child_session), report, report_next);
}

Task<Result<bool>> FencedJournal::is_parent_run(std::string run_id) {
  co_return co_await inner_->is_parent_run(std::move(run_id));
}

Task<Result<bool>> FencedJournal::stop_requested(std::string run_id) {
  co_return co_await inner_->stop_requested(std::move(run_id));
}

Task<Result<std::optional<agent_types::agents::AgentReport>>> FencedJournal::fail_inbox(std::string child_session,
                                                                                         std::string code) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->fail_inbox(std::move(child_session), std::move(code));
}

Task<Result<std::vector<std::string>>> FencedJournal::children_with_reports() {
  co_return co_await inner_->children_with_reports();
}

Task<Result<std::vector<std::string>>> FencedJournal::children_with_inbox() {
  co_return co_await inner_->children_with_inbox();
}

Task<Result<std::vector<std::string>>> FencedJournal::parents_with_reports() {
  co_return co_await inner_->parents_with_reports();
}

Task<Result<std::optional<RunRecord>>> FencedJournal::withdraw_reports(agent_types::RunInput resume,
                                                                       std::vector<std::string> write_scope) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->withdraw_reports(std::move(resume), std::move(write_scope));
}

Task<Result<void>> FencedJournal::fork_conversation(std::string source_session, std::string new_session) {
  auto pass = gate_.enter();
  if (!pass) co_return fenced();
  co_return co_await inner_->fork_conversation(std::move(source_session), std::move(new_session));
}

}  // namespace fence

}  // namespace kovra::agent_core::engine
