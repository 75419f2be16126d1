#pragma once
// The statuses a conversation submission holds, and the set of those still on their way to a
// run's end, which recovery and the run host's idle check both ask about.

#include <array>
#include <optional>
#include <string_view>

#include "kovra/runtime/store/status_list.hpp"

namespace kovra::runtime::store {

enum class SubmissionStatus {
  received,
  preparing,
  queued,
  running,
  blocked,
  completed,
  cancelled,
  interrupted,
};

// The text a row holds for the status.
constexpr std::string_view submission_status_text(SubmissionStatus status) {
  switch (status) {
    case SubmissionStatus::received: return "received";
    case SubmissionStatus::preparing: return "preparing";
    case SubmissionStatus::queued: return "queued";
    case SubmissionStatus::running: return "running";
    case SubmissionStatus::blocked: return "blocked";
    case SubmissionStatus::completed: return "completed";
    case SubmissionStatus::cancelled: return "cancelled";
    case SubmissionStatus::interrupted: return "interrupted";
  }
  return {};
}
// The status of a row's text; none for a text no submission status has.
std::optional<SubmissionStatus> parse_submission_status(std::string_view text);

// Received, preparing, queued or running: not yet at the end its run gives it.
inline constexpr std::array kOpenSubmissionStatusSet = {SubmissionStatus::received, SubmissionStatus::preparing,
                                                        SubmissionStatus::queued, SubmissionStatus::running};
constexpr bool submission_open(SubmissionStatus status) { return status_in(kOpenSubmissionStatusSet, status); }
// The open set as an SQL list for `status IN …`: "('received','preparing','queued','running')".
inline constexpr std::string_view kOpenSubmissionStatusList =
    kStatusList<kOpenSubmissionStatusSet, submission_status_text>;

// Queued or running: the submission is its run's, which settles it when it ends; a person cannot
// cancel it.
inline constexpr std::array kRunHeldSubmissionStatusSet = {SubmissionStatus::queued, SubmissionStatus::running};
inline constexpr std::string_view kRunHeldSubmissionStatusList =
    kStatusList<kRunHeldSubmissionStatusSet, submission_status_text>;
// What a failed start blocks: a submission not yet handed to a run.
inline constexpr std::array kStartingSubmissionStatusSet = {SubmissionStatus::received, SubmissionStatus::preparing};
inline constexpr std::string_view kStartingSubmissionStatusList =
    kStatusList<kStartingSubmissionStatusSet, submission_status_text>;
// What a person may cancel: a submission no run holds and none has completed.
inline constexpr std::array kCancellableSubmissionStatusSet = {
    SubmissionStatus::received, SubmissionStatus::preparing, SubmissionStatus::blocked, SubmissionStatus::interrupted};
inline constexpr std::string_view kCancellableSubmissionStatusList =
    kStatusList<kCancellableSubmissionStatusSet, submission_status_text>;

}  // namespace kovra::runtime::store
