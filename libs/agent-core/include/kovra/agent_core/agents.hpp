#pragma once
// The child-agent registry: one per journal object in the process, shared by every agent built over
// that journal and by the run controls they make. It knows which children this process is driving,
// the run each is on and the handles that cancel it; links, runs, inboxes and reports stay in the
// journal. Its one lock is never held across a wait.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovra/base/async/cancellation.hpp"

namespace kovra::agent_core::agents {

// The handles a child's run receives: cancelling the token ends the run, and the flag, set just
// before the registry cancels, tells the run that the cancellation is a stop.
struct RunHandles {
  async::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> stop_requested;
};

// A child that has a live driver loop.
struct Running {
  std::string parent;
  std::optional<std::string> run;  // the run in progress; absent between next_run and started
  RunHandles handles;
  bool conversation = false;  // the child's link is a conversation of its own, not a helper
  bool rerun = false;         // another pass was asked for while the loop was busy
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // True when the caller must start a driver loop for the child; false when a loop already runs,
  // which is then asked to make one more pass.
  bool drive(const std::string& parent, const std::string& child, bool conversation);
  // Fresh handles for the child's next run; a cancellation aimed at an earlier run never reaches
  // it. Only the child's own driver calls this, while its record exists.
  RunHandles next_run(const std::string& child);
  void started(const std::string& child, const std::string& run_id);
  // True when the driver ends (the record is gone); false when it must loop again.
  bool idle(const std::string& child);
  // Whether a driver loop holds the child's record; asks without asking for another pass.
  bool driving(const std::string& child);
  // Cancels the child's current run when it is `run_id`, or the coming run when none is recorded.
  void cancel_run(const std::string& child, const std::string& run_id);
  // Cancels the child and, below it, every helper descendant (a conversation of its own is not
  // followed); the run ids of the stopped records that had one.
  std::vector<std::string> stop_agent(const std::string& child);

 private:
  // std::mutex stays usable after a holder fails with an exception: the lock guard releases it.
  std::mutex mutex_;
  std::unordered_map<std::string, Running> children_;
};

// The violated precondition of next_run.
inline constexpr std::string_view kRunnerNotEntered = "a runner is entered before it runs";

}  // namespace kovra::agent_core::agents
