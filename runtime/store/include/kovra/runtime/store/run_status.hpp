#pragma once
// The statuses a run row holds, and the rules that several layers read off them: which statuses
// end a run, which ended runs may be resumed, and the reason `run.finished` gives for an end.

#include <array>
#include <optional>
#include <string_view>

#include "kovra/runtime/store/status_list.hpp"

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

// The text a row holds for the status.
constexpr std::string_view run_status_text(RunStatus status) {
  switch (status) {
    case RunStatus::running: return "running";
    case RunStatus::waiting_approval: return "waiting_approval";
    case RunStatus::waiting_runtime: return "waiting_runtime";
    case RunStatus::waiting_user: return "waiting_user";
    case RunStatus::completed: return "completed";
    case RunStatus::cancelled: return "cancelled";
    case RunStatus::failed: return "failed";
    case RunStatus::interrupted: return "interrupted";
  }
  return {};
}
// The status of a row's text; none for a text no run status has.
std::optional<RunStatus> parse_run_status(std::string_view text);

// Completed, cancelled, failed or interrupted: the run takes no more inputs.
bool run_ended(RunStatus status);
// An interrupted or failed run, which a resume may continue.
bool run_resumable(RunStatus status);

// The reason `run.finished` gives for an end whose status says it alone (completed, cancelled,
// interrupted); none for the others, whose reason is the failure's code.
std::optional<std::string_view> finish_reason(RunStatus status);

// The statuses of a run that has not ended: the one place the live set is spelled, so every query
// that asks "is a run still going" asks the same thing.
inline constexpr std::array kLiveRunStatusSet = {RunStatus::running, RunStatus::waiting_approval,
                                                 RunStatus::waiting_user, RunStatus::waiting_runtime};
// Whether the status is one of the live set.
constexpr bool run_live(RunStatus status) { return status_in(kLiveRunStatusSet, status); }
// The live set as an SQL list for `status IN …`:
// "('running','waiting_approval','waiting_user','waiting_runtime')".
inline constexpr std::string_view kLiveRunStatuses = kStatusList<kLiveRunStatusSet, run_status_text>;

// The statuses a run ends with, the complement of the live set, as the SQL list
// "('completed','failed','cancelled','interrupted')".
inline constexpr std::array kEndedRunStatusSet = {RunStatus::completed, RunStatus::failed, RunStatus::cancelled,
                                                  RunStatus::interrupted};
inline constexpr std::string_view kEndedRunStatuses = kStatusList<kEndedRunStatusSet, run_status_text>;

// Two parts of the live set that some checks ask about on their own. A busy run is live and not
// parked for the runtime: it holds its conversation against a retry and its project against a
// move. A waiting run waits on the person.
inline constexpr std::array kBusyRunStatusSet = {RunStatus::running, RunStatus::waiting_approval,
                                                 RunStatus::waiting_user};
inline constexpr std::string_view kBusyRunStatuses = kStatusList<kBusyRunStatusSet, run_status_text>;
inline constexpr std::array kWaitingRunStatusSet = {RunStatus::waiting_approval, RunStatus::waiting_user};
inline constexpr std::string_view kWaitingRunStatuses = kStatusList<kWaitingRunStatusSet, run_status_text>;

// The ended statuses a resume may continue, as the SQL list "('failed','interrupted')".
inline constexpr std::array kResumableRunStatusSet = {RunStatus::failed, RunStatus::interrupted};
inline constexpr std::string_view kResumableRunStatuses = kStatusList<kResumableRunStatusSet, run_status_text>;

// The same rules on a row's text; a text that is no run status is neither ended nor resumable.
bool run_ended(std::string_view status);
bool run_resumable(std::string_view status);
std::optional<std::string_view> finish_reason(std::string_view status);

}  // namespace kovra::runtime::store
