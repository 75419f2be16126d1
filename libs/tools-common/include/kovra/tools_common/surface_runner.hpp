#pragma once
// The batch runner: one parsed batch against one surface driver, step by step, with the approval
// check and the hooks around each step, a pause while the person uses the mouse or keyboard, a
// settling wait after each step, detection of windows that open, and one observation after the
// batch. It never fails as a whole: whatever goes wrong becomes part of the result, and a step
// whose input may have gone out is never reported as not sent, nor one that may not have had its
// effect as done.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools_common::surface {

// The runner's timing; every caller passes these values.
struct Pace {
  async::Duration settle_budget = std::chrono::seconds(2);
  async::Duration input_quiet = std::chrono::seconds(5);   // quiet the person must leave before a paused batch stops
  async::Duration input_wait = std::chrono::seconds(600);  // longest a paused batch waits
  async::Duration poll = std::chrono::milliseconds(100);   // a `wait` step polls no faster than 250 ms
};

// The windows' change over a batch.
struct Changes {
  std::vector<Window> opened;        // in the order of the list after the batch
  std::vector<std::string> closed;   // titles, in the order of the list before
  std::optional<std::string> focus;  // title of the newly focused window
  bool operator==(const Changes&) const = default;
};

struct BatchResult {
  bool completed = true;
  std::vector<StepResult> steps;
  Changes changes;
  std::optional<Observed> observation;
  std::uint32_t windows_ms = 0;
  std::uint32_t steps_ms = 0;
  std::uint32_t observe_ms = 0;
  bool sent = false;          // some step's input went out or may have
  bool session_lost = false;  // the failed step lost control of the surface
};

// Runs the batch. Times are read and sleeps taken on `clock`.
async::Task<BatchResult> run_batch(std::shared_ptr<SurfaceDriver> driver, std::shared_ptr<Hooks> hooks, Batch batch,
                                   async::CancellationToken cancel, Pace pace,
                                   std::shared_ptr<const async::Clock> clock);

// The approvals a batch needs, from the driver's plan: one need per distinct (target, heading),
// and per heading for steps without a target, in first-appearance order.
std::vector<Need> needs_of(const Batch& batch, const std::vector<std::optional<LabelledTarget>>& plan);

// Windows opened, closed and newly focused between two lists.
Changes changes(const std::vector<Window>& before, const std::vector<Window>& after);

StepResult skipped(std::size_t index, const Step& step, std::string reason);
StepResult stopped(std::size_t index, const Step& step, std::string reason, std::optional<std::string> hint);

// A name lookup for label_with that records every control id a step names and knows no names.
class ReferenceRecorder {
 public:
  NameLookup lookup() const;
  const std::vector<std::string>& ids() const { return *ids_; }

 private:
  std::shared_ptr<std::vector<std::string>> ids_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace kovra::tools_common::surface
