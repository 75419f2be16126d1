// The run statuses and their texts.

#include "kovra/runtime/store/run_status.hpp"

namespace kovra::runtime::store {

// Compares the text with run_status_text for each enum value from 0 through interrupted. This
// relies on the values being contiguous with interrupted last: a status added after it would never
// parse.
std::optional<RunStatus> parse_run_status(std::string_view text) {
  for (int n = 0; n <= static_cast<int>(RunStatus::interrupted); ++n) {
    const auto status = static_cast<RunStatus>(n);
    if (run_status_text(status) == text) return status;
  }
  return std::nullopt;
}

bool run_ended(RunStatus status) { return !run_live(status); }

bool run_resumable(RunStatus status) { return status_in(kResumableRunStatusSet, status); }

std::optional<std::string_view> finish_reason(RunStatus status) {
  switch (status) {
    case RunStatus::completed: return "model_end";
    case RunStatus::cancelled: return "user_stop";
    case RunStatus::interrupted: return "runtime_interrupted";
    default: return std::nullopt;
  }
}

// Text that does not parse gives false here and in run_resumable below, so an unknown status
// counts neither as ended nor as resumable.
bool run_ended(std::string_view status) {
  const auto parsed = parse_run_status(status);
  return parsed && run_ended(*parsed);
}

bool run_resumable(std::string_view status) {
  const auto parsed = parse_run_status(status);
  return parsed && run_resumable(*parsed);
}

// An empty result means either unknown text or a status with no finish reason; callers cannot tell
// the two apart.
std::optional<std::string_view> finish_reason(std::string_view status) {
  const auto parsed = parse_run_status(status);
  if (!parsed) return std::nullopt;
  return finish_reason(*parsed);
}

}  // namespace kovra::runtime::store
