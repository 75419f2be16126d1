// The run statuses and their texts.

#include "kovra/runtime/store/run_status.hpp"

#include <array>
#include <utility>

namespace kovra::runtime::store {
namespace {

// Both directions read this one table, so parse_run_status and run_status_text stay inverse to
// each other. A new status needs a row here and a larger array size.
constexpr std::array<std::pair<RunStatus, std::string_view>, 8> kStatusTexts = {{
    {RunStatus::running, "running"},
    {RunStatus::waiting_approval, "waiting_approval"},
    {RunStatus::waiting_runtime, "waiting_runtime"},
    {RunStatus::waiting_user, "waiting_user"},
    {RunStatus::completed, "completed"},
    {RunStatus::cancelled, "cancelled"},
    {RunStatus::failed, "failed"},
    {RunStatus::interrupted, "interrupted"},
}};

}  // namespace

// The match is exact and case-sensitive. Unknown text gives nullopt, which the text overloads
// below turn into false or into no reason.
std::optional<RunStatus> parse_run_status(std::string_view text) {
  for (const auto& [status, name] : kStatusTexts) {
    if (name == text) return status;
  }
  return std::nullopt;
}

std::string_view run_status_text(RunStatus status) {
  for (const auto& [known, name] : kStatusTexts) {
    if (known == status) return name;
  }
  // Reached only by a value that has no row in the table.
  return {};
}

// Running and the three waiting statuses count as not ended.
bool run_ended(RunStatus status) {
  return status == RunStatus::completed || status == RunStatus::cancelled || status == RunStatus::failed ||
         status == RunStatus::interrupted;
}

bool run_resumable(RunStatus status) { return status == RunStatus::interrupted || status == RunStatus::failed; }

// A failed run takes the default branch together with the runs that have not ended, so nullopt
// does not mean that a run is still going; run_ended tells that.
std::optional<std::string_view> finish_reason(RunStatus status) {
  switch (status) {
    case RunStatus::completed: return "model_end";
    case RunStatus::cancelled: return "user_stop";
    case RunStatus::interrupted: return "runtime_interrupted";
    default: return std::nullopt;
  }
}

bool run_ended(std::string_view status) {
  const auto parsed = parse_run_status(status);
  return parsed && run_ended(*parsed);
}

bool run_resumable(std::string_view status) {
  const auto parsed = parse_run_status(status);
  return parsed && run_resumable(*parsed);
}

std::optional<std::string_view> finish_reason(std::string_view status) {
  const auto parsed = parse_run_status(status);
  if (!parsed) return std::nullopt;
  return finish_reason(*parsed);
}

}  // namespace kovra::runtime::store
