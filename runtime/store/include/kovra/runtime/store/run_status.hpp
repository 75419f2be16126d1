#pragma once
// The statuses a run row holds, and the rules that several layers read off them: which statuses
// end a run, which ended runs may be resumed, and the reason `run.finished` gives for an end.

#include <optional>
#include <string_view>

namespace kovra::runtime::store {

enum class RunStatus {
  running,
  waiting_approval,
  waiting_runtime,
  waiting_user,
  completed,
  cancelled,
  failed,
  interrupted,
};

// The status of a row's text; none for a text no run status has.
std::optional<RunStatus> parse_run_status(std::string_view text);
std::string_view run_status_text(RunStatus status);

// Completed, cancelled, failed or interrupted: the run takes no more inputs.
bool run_ended(RunStatus status);
// An interrupted or failed run, which a resume may continue.
bool run_resumable(RunStatus status);

// The reason `run.finished` gives for an end whose status says it alone (completed, cancelled,
// interrupted); none for the others, whose reason is the failure's code.
std::optional<std::string_view> finish_reason(RunStatus status);

// The statuses of a run that has not ended, as an SQL list for `status IN …`: the one place the
// live set is spelled, so every query that asks "is a run still going" asks the same thing.
inline constexpr std::string_view kLiveRunStatuses = "('running','waiting_approval','waiting_user','waiting_runtime')";

// The same rules on a row's text; a text that is no run status is neither ended nor resumable.
bool run_ended(std::string_view status);
bool run_resumable(std::string_view status);
std::optional<std::string_view> finish_reason(std::string_view status);

}  // namespace kovra::runtime::store
