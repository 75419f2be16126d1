#pragma once
// When the person's screen grant ends. Once shared, the screen stays shared across tool calls and
// runs; a run that used it gives it back at its end, unless another active run still uses it or
// the person remembered an approval for an app, in which case only the run's own observation is
// forgotten. Giving the screen back waits for the display like any tool call that uses it, and
// each clean-up is bounded.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
struct ActiveRuns;
}  // namespace kovra::runtime::services

namespace kovra::runtime::computer::capture_grant {

enum class Decision { none, keep, release };

inline constexpr std::chrono::seconds kCleanupLimit{8};
inline constexpr std::string_view kUnconfirmedCode = "device_cleanup_unconfirmed";
inline constexpr std::string_view kUnconfirmed = "Device cleanup is unconfirmed";

// Whether an app approval is remembered keeps the grant after runs.
inline constexpr bool kKeepWhenRemembered = true;

// How the active runs use the computer, seen from `run_id`: it holds a computer token (cancelled
// or not), and some other run holds one that is not cancelled.
struct Use {
  bool held = false;
  bool others = false;
};
Use use_of(services::ActiveRuns& runs, std::string_view run_id);

// Marks `run_id` as a user of the computer, unless it already is (or was, and lost it), tied to
// `sharing`: the run loses the computer when that sharing ends. The run's token afterwards; none
// when the run is not active.
std::optional<async::CancellationToken> mark_use(services::ActiveRuns& runs, std::string_view run_id,
                                                 const async::CancellationToken& sharing);

// Takes the computer back from every active run (a run that never used it cannot start to).
void revoke_runs(services::ActiveRuns& runs);

async::Task<Result<Decision>> decide(std::shared_ptr<services::RuntimeServices> services, std::string run_id);

// Decides, then forgets the run's observation (keep) or ends the sharing (release).
async::Task<Result<void>> release_run(std::shared_ptr<services::RuntimeServices> services, std::string run_id);

// The end of a run: as release_run, holding the display to release it, within kCleanupLimit.
async::Task<Result<void>> cleanup(std::shared_ptr<services::RuntimeServices> services, std::string run_id);

// After remembered approvals changed: when the last app approval went, the runs lose the computer
// and the sharing ends, within kCleanupLimit.
async::Task<Result<void>> after_forget(std::shared_ptr<services::RuntimeServices> services,
                                       bool had_app_approval);

}  // namespace kovra::runtime::computer::capture_grant
