// The desktop tools of runs: one observation or one batch through the desktop driver, under the
// session's lock.

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "kovra/tools_common/surface_results.hpp"
#include "kovra/tools_common/surface_runner.hpp"
#include "kovra/tools_common/surface_text.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"
#include "kovra/tools_computer/local_computer.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
using agent_core::ports::Task;

// observe picks a line by the numeric value of a DriverErrorKind, so the order here has to follow
// the order of that enum. With six entries, the valid indices are 0 to 5; a new kind needs its own
// line in the same place.
constexpr std::string_view kInstructions[] = {
    "The screen changed. Use the new observation and send the remaining steps again.",
    "Use a different step for this control, for example click its position on the screenshot.",
    "Do not retry. Ask the user to do this part themselves.",
    "Screen control ended. Stop and tell the user; do not retry.",
    "The step may already have taken effect. Check the new observation before doing anything; never send it again "
    "blindly.",
    "Check the new observation; retry once differently if the step did not take effect."};

// The run's step journal as the runner's hooks write it.
class RunStepJournal final : public surface::StepJournal {
 public:
  // Takes shared ownership of the run's journal, so the hooks can still write to it after the
  // caller has let go of its own pointer.
  explicit RunStepJournal(std::shared_ptr<agent_core::ports::StepJournal> journal) : journal_(std::move(journal)) {}
  // Opens the journal entry of a step; the matching record_receipt closes it under the same
  // invocation and index, which are passed on unchanged.
  async::Task<Result<void>> record_intent(std::string invocation, std::size_t index, json::Value step) override {
    return journal_->begin_step(std::move(invocation), index, std::move(step));
  }
  async::Task<Result<void>> record_receipt(std::string invocation, std::size_t index, json::Value receipt) override {
    return journal_->finish_step(std::move(invocation), index, std::move(receipt));
  }

 private:
  std::shared_ptr<agent_core::ports::StepJournal> journal_;
};

// Measured on the steady clock, so a change of the wall clock during a step does not distort it. A
// negative difference becomes 0 first, because the cast to unsigned would turn it into a huge
// number.
std::uint64_t session_ms(std::chrono::steady_clock::time_point start) {
  const auto d =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

Task<Result<json::Value>> LocalComputer::observe(std::string run_id, json::Value arguments) {
  // Keeps the computer alive while this coroutine is suspended, even if the caller drops its last
  // reference meanwhile.
  auto self = shared_from_this();
  // The guard lives until the coroutine returns. observe, act_with, labels and needs all take this
  // lock, so none of them sees desktop_ or the native session halfway through another's work.
  auto guard = co_await native_lock_.hold();
  native_.bind_observation_owner(run_id);
  // Started once the lock is held, so elapsed_ms leaves out the time spent waiting for another
  // call.
  const auto start = std::chrono::steady_clock::now();
  auto request = surface::decode_observe_request(arguments);
  // A malformed request ends as an error of the tool call. A failure of the driver below is
  // instead turned into an ordinary answer, with a reason and an instruction the model can act on.
  if (!request) co_return Error::coded("desktop_observe", "Invalid desktop_observe: " + request.error().message);
  auto driver = std::make_shared<DesktopDriver>(desktop_, native_.session(), blocking_, async::CancellationToken());
  auto observed = co_await driver->observe(std::move(*request));
  json::Value answer;
  if (observed) {
    answer = surface::observation_value(std::move(*observed));
  } else {
    // An error that does not carry a driver kind is treated as failed and keeps its own message,
    // so there is always a kind to index the instructions with.
    const auto failed = surface::DriverError::from(observed.error());
    const auto kind = failed ? failed->kind : surface::DriverErrorKind::failed;
    answer = surface::failure_value(failed ? failed->reason : observed.error().message,
                                    kInstructions[static_cast<std::size_t>(kind)]);
  }
  answer.get_object()["elapsed_ms"] = session_ms(start);
  co_return answer;
}

Task<Result<json::Value>> LocalComputer::act(std::string run_id, json::Value arguments,
                                             async::CancellationToken cancellation,
                                             std::shared_ptr<agent_core::ports::StepJournal> journal,
                                             std::string invocation_id) {
  // Only the journal is set here; progress and scope keep their defaults. Callers that have those
  // hooks go to act_with directly.
  tools::StepHooks hooks;
  hooks.journal = std::make_shared<RunStepJournal>(std::move(journal));
  co_return co_await act_with(std::move(run_id), std::move(arguments), std::move(cancellation),
                              std::move(invocation_id), std::move(hooks));
}

Task<Result<json::Value>> LocalComputer::act_with(std::string run_id, json::Value arguments,
                                                  async::CancellationToken cancellation, std::string invocation_id,
                                                  tools::StepHooks hooks) {
  auto self = shared_from_this();
  auto guard = co_await native_lock_.hold();
  native_.bind_observation_owner(run_id);
  const auto start = std::chrono::steady_clock::now();
  auto batch = surface::parse_batch_for(arguments, false);
  // A batch that does not parse returns before the driver and the journal hooks exist, so no step
  // is run or recorded and the current observation is not cleared.
  if (!batch) co_return std::move(batch).error();
  // The token is copied rather than moved, since run_batch below needs it as well: one
  // cancellation reaches both the driver and the runner.
  auto driver = std::make_shared<DesktopDriver>(desktop_, native_.session(), blocking_, cancellation);
  auto journal_hooks = std::make_shared<surface::JournalHooks>(std::move(hooks.journal), std::move(invocation_id),
                                                               std::move(hooks.progress), std::move(hooks.scope));
  // The runner's clock is built on the executor this coroutine already runs on.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto result = co_await surface::run_batch(driver, journal_hooks, std::move(*batch), cancellation, surface::Pace{},
                                            async::steady_clock(executor));
  // Acting consumed what the model was shown of the screen.
  native_.clear_observation();
  json::Value answer = surface::batch_value(std::move(result));
  answer.get_object()["elapsed_ms"] = session_ms(start);
  // Read after the observation is cleared, so the remembered status is the one the batch leaves
  // behind.
  remember(native_.status());
  co_return answer;
}

// Names the steps of a batch without running them, from what the last observation stored in
// desktop_. Parsing comes before the lock, so malformed arguments fail without waiting for a
// running batch.
Task<Result<std::vector<std::string>>> LocalComputer::labels(json::Value arguments) {
  auto self = shared_from_this();
  auto batch = surface::parse_batch_for(arguments, false);
  if (!batch) co_return std::move(batch).error();
  auto guard = co_await native_lock_.hold();
  const auto& state = *desktop_;
  // Controls are searched first, so an id found in both maps takes the control's name. A window id
  // needs two lookups, id to window and window to name, and a miss in either gives no name.
  auto lookup = [&state](std::string_view id) -> std::optional<std::string> {
    if (auto control = state.controls.find(std::string(id)); control != state.controls.end()) {
      return control->second.name;
    }
    auto window = state.windows.find(std::string(id));
    if (window == state.windows.end()) return std::nullopt;
    auto name = state.window_names.find(window->second);
    if (name == state.window_names.end()) return std::nullopt;
    return name->second;
  };
  std::vector<std::string> out;
  for (const auto& step : batch->steps) out.push_back(surface::label_with(step, lookup));
  co_return out;
}

// Resolves the application each step would act on and derives the needs of the batch from that
// plan; no step is dispatched. The token is a fresh one, so no caller can cancel the planning
// through it.
Task<Result<std::vector<surface::Need>>> LocalComputer::needs(json::Value arguments) {
  auto self = shared_from_this();
  auto batch = surface::parse_batch_for(arguments, false);
  if (!batch) co_return std::move(batch).error();
  auto guard = co_await native_lock_.hold();
  auto driver = std::make_shared<DesktopDriver>(desktop_, native_.session(), blocking_, async::CancellationToken());
  // The plan runs on the blocking pool with a raw pointer to the driver, so the driver has to stay
  // in this frame until the await finishes. The steps are copied, as needs_of still reads the
  // batch.
  auto plan = co_await driver->plan(batch->steps);
  co_return surface::needs_of(*batch, plan);
}

}  // namespace kovra::tools_computer
