#pragma once
// A surface driver and runner hooks that answer from a script and log every call, and a harness
// that runs a batch on a manual clock, moving time whenever the run sleeps.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_parse.hpp"
#include "kovra/tools_common/surface_runner.hpp"

namespace kovra::tools_common::surface::testing {

// What one perform, appears or windows call answers.
template <class T>
using Answer = std::variant<T, DriverError>;

class ScriptedDriver final : public SurfaceDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<async::ManualClock> clock) : clock_(std::move(clock)) {}

  // Each call takes the next answer; the last one repeats. Empty: success with nothing.
  std::deque<Answer<std::vector<Window>>> window_lists;
  std::deque<Answer<std::optional<std::string>>> performs;
  std::deque<Answer<bool>> appearances;
  std::vector<std::string> password_ids;   // set_text on these ids types into a password field
  std::optional<LabelledTarget> labelled;  // what every step acts on
  bool knows = false;
  std::optional<Answer<Observed>> observed;     // default: an empty observation
  std::function<void(std::size_t)> on_perform;  // called with the perform's ordinal
  async::Duration perform_takes{};              // time that passes inside perform
  async::Duration settle_takes{};
  std::optional<async::Instant> last_input;
  std::optional<Error> plain_failure;  // perform fails with an error that is no DriverError

  std::vector<std::string> calls;  // "windows", "perform press", "settle", "observe both", ...

  async::Task<Result<Observed>> observe(ObserveRequest request) override {
    calls.push_back("observe " + std::string(kIncludeNames[static_cast<std::size_t>(request.include)]));
    if (!observed) {
      Observed empty;
      co_return empty;
    }
    co_return answer(*observed);
  }
  async::Task<Result<std::vector<Window>>> windows() override {
    calls.emplace_back("windows");
    std::vector<Window> none;
    co_return next(window_lists, std::move(none));
  }
  async::Task<Result<std::optional<std::string>>> perform(Step step) override {
    calls.push_back("perform " + std::string(step.kind_name()));
    if (on_perform) on_perform(performed_++);
    if (perform_takes.count() > 0) clock_->advance(perform_takes);
    if (plain_failure) co_return *plain_failure;
    co_return next(performs, std::optional<std::string>());
  }
  async::Task<Result<bool>> appears(std::string text) override {
    calls.push_back("appears " + text);
    co_return next(appearances, false);
  }
  async::Task<Result<bool>> enters_password(Step step) override {
    calls.push_back("enters_password " + std::string(step.kind_name()));
    const auto* set = step.as<step::SetText>();
    co_return set != nullptr&& std::find(password_ids.begin(), password_ids.end(), set->id) != password_ids.end();
  }
  async::Task<std::optional<LabelledTarget>> target(Step step) override {
    calls.push_back("target " + std::string(step.kind_name()));
    co_return labelled;
  }
  async::Task<std::vector<std::optional<LabelledTarget>>> plan(std::vector<Step> steps) override {
    co_return std::vector<std::optional<LabelledTarget>>(steps.size(), labelled);
  }
  bool knows_targets() const override { return knows; }
  async::Task<Result<void>> settle(async::Duration) override {
    calls.emplace_back("settle");
    if (settle_takes.count() > 0) clock_->advance(settle_takes);
    co_return ok();
  }
  std::optional<async::Instant> last_user_input() const override { return last_input; }
  Include after_batch_include(bool positional, bool completed) const override {
    return positional || !completed ? Include::both : Include::controls;
  }

 private:
  template <class T>
  static Result<T> answer(const Answer<T>& a) {
    if (const auto* e = std::get_if<DriverError>(&a)) return e->error();
    return std::get<T>(a);
  }
  template <class T>
  static Result<T> next(std::deque<Answer<T>>& queue, T fallback) {
    if (queue.empty()) return fallback;
    Answer<T> a = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer(a);
  }

  std::shared_ptr<async::ManualClock> clock_;
  std::size_t performed_ = 0;
};

class ScriptedHooks final : public Hooks {
 public:
  std::shared_ptr<const Scope> scope;
  std::optional<std::string> refuse_before;  // before_step fails with this text
  std::optional<std::string> refuse_observation;  // before_observation fails with this text
  std::function<void(const StepResult&)> on_after;
  std::vector<std::size_t> befores;
  std::vector<StepResult> afters;

  async::Task<Result<void>> before_step(std::size_t index, std::size_t, Step) override {
    befores.push_back(index);
    if (refuse_before) co_return Error::coded("journal_refused", *refuse_before);
    co_return ok();
  }
  async::Task<Result<void>> after_step(StepResult result) override {
    afters.push_back(result);
    if (on_after) on_after(result);
    co_return Error::coded("journal_down", "ignored");
  }
  const Scope* approval_scope() const override { return scope.get(); }
  async::Task<Result<void>> before_observation() override {
    if (refuse_observation) co_return Error::coded("journal_refused", *refuse_observation);
    co_return ok();
  }
};

inline Window window(std::string id, std::string title, bool focused = false) {
  Window w;
  w.id = std::move(id);
  w.title = std::move(title);
  w.focused = focused;
  return w;
}

inline Batch batch(std::string_view json_text, bool browser = false) {
  auto args = json::parse(json_text).value();
  return parse_for(args, browser).value();
}

struct Harness {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>(clock);
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  async::CancellationToken cancel;
  Pace pace;

  // Runs the batch; each time the run sleeps, time moves by `tick`.
  BatchResult run(Batch b, async::Duration tick = std::chrono::milliseconds(50)) {
    auto handle = async::spawn(runtime.executor(), run_batch(driver, hooks, std::move(b), cancel, pace, clock));
    while (!handle.finished()) {
      if (clock->wait_for_sleepers(1, std::chrono::milliseconds(5))) clock->advance(tick);
    }
    return std::move(*handle.join_blocking()).value();
  }
};

}  // namespace kovra::tools_common::surface::testing
