// Changes in the middle of a run: a new task grant (the run's processes stopped when it narrows
// what they may do, the remote commands behind the run asked, the run's folder opened again under
// it, and `grant.changed` announced) and a new model (the handover note in the transcript, then the run's
// stored settings).

#include "host_state.hpp"
#include "kovra/runtime/run_host/remote_scopes.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/tools_shell/processes.hpp"
#include "kovra/runtime/store/run_steering.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::run_host {
bool grant_touches_processes(const protocol::Permissions& previous, const protocol::Permissions& next) {
  return previous.shell != next.shell || previous.workspace != next.workspace ||
         previous.working_directory != next.working_directory || previous.network != next.network ||
         next.mode == protocol::PermissionMode::read_only;
}

namespace {

RuntimeHost::Task<Result<void>> change_grant(HostPtr host, RuntimeHost::RunRecord run,
                                             RuntimeHost::Grant previous, RuntimeHost::Grant next) {
  const std::string run_id = host->run_of(run);
  auto before = read_permissions(previous.scope);
  if (!before) co_return std::move(before).error();
  auto after = read_permissions(next.scope);
  if (!after) co_return std::move(after).error();
  // A process started under the old grant would go on under rights the run no longer has.
  if (grant_touches_processes(*before, *after) && host->services->processes) {
    auto stopping = host->services->processes->stop_run(run_id, false);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
  }
  auto read = [run_id](store::Store::Locked& store) { return store::run_project(store.connection(), run_id); };
  auto reading = store::run_job(services::store_jobs(*host->services), store::JobKind::read, std::move(read));
  auto project = co_await std::move(reading);
  if (!project) co_return std::move(project).error();
  if (auto files = host->services->run_control.files_directory.get()) {
    ensure_workspace_folder(*after, *project, *files);
  }
  // The remote commands behind the run are asked before the new grant's back ends are built,
  // since building them already hands the run's live entry the grant's MCP tools.
  auto scoped = co_await remote_scopes_of_run(host->services, run_id, *after);
  if (!scoped) co_return std::move(scoped).error();
  // The new grant's workspace opens now: a folder that cannot be opened refuses the change.
  auto opened = co_await host->back_ends->for_grant(run_id, std::move(*after));
  if (!opened) co_return std::move(opened).error();
  json::Object data;
  data["revision"] = next.revision;
  auto publishing = publish_event(services::store_jobs(*host->services), "grant.changed", host->conversation_of(run),
                                  run_id, json::Value(std::move(data)));
  co_await std::move(publishing);
  co_return ok();
}

RuntimeHost::Task<Result<void>> change_model(std::shared_ptr<services::RuntimeServices> services, std::string run_id,
                                             std::string conversation_id, RuntimeHost::Settings previous,
                                             RuntimeHost::Settings next) {
  const bool handed_over = previous.provider != next.provider || previous.model != next.model;
  auto hand_over = [run_id = std::move(run_id), conversation_id = std::move(conversation_id), handed_over,
                    next = std::move(next)](store::Store::Locked& store) -> Result<void> {
    if (handed_over) {
      const auto payload = store::user_message_payload(text::kHandoverMessage);
      KOVRA_TRY_VOID(store::append_transcript(store.connection(), conversation_id, run_id, "message", payload));
    }
    return store::apply_settings_to_run(store, run_id, next);
  };
  auto handing = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(hand_over));
  co_return co_await std::move(handing);
}

}  // namespace

RuntimeHost::Task<Result<void>> RuntimeHost::grant_changed(RunRecord run, Grant previous, Grant next) {
  return change_grant(state_, std::move(run), std::move(previous), std::move(next));
}

RuntimeHost::Task<Result<void>> RuntimeHost::hand_over_model(RunRecord run, Settings previous, Settings next) {
  return change_model(state_->services, state_->run_of(run), state_->conversation_of(run), std::move(previous),
                      std::move(next));
}

}  // namespace kovra::runtime::run_host
