// The batch runner, step by step in the fixed order: skip after a stop, cancellation, the person's
// input, approval, the before-step hook, the step itself, settling, the after-step hook and the
// check for windows that opened; then the window changes and the observation after the batch.

#include "kovra/tools_common/surface_runner.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace kovra::tools_common::surface {

async::Task<Result<void>> Hooks::before_observation() { co_return ok(); }

namespace {

using async::Duration;
using async::Instant;

constexpr std::string_view kStoppedByTask = "The task was stopped.";
constexpr std::string_view kPausedReason =
    "The user used the mouse or keyboard, so the batch paused until they stopped.";
constexpr std::string_view kPausedHint =
    "Look at the new observation; the screen may have changed. Continue from there.";
constexpr std::string_view kUntargeted =
    "What this step would act on could not be told, so it needs the user's approval.";
constexpr std::string_view kApprovalHint =
    "Nothing was sent for this step. Use the new observation and send the remaining steps as a new batch; the user is "
    "asked then.";
constexpr std::string_view kPassword = "This is a password field; the assistant never types passwords.";

std::string_view hint_of(DriverErrorKind kind) {
  switch (kind) {
    case DriverErrorKind::stale:
      return "The screen changed. Use the new observation and send the remaining steps again.";
    case DriverErrorKind::unsupported:
      return "Use a different step for this control, for example click its position on the screenshot.";
    case DriverErrorKind::blocked:
      return "Do not retry. Ask the user to do this part themselves.";
    case DriverErrorKind::session_lost:
      return "Screen control ended. Stop and tell the user; do not retry.";
    case DriverErrorKind::uncertain:
      return "The step may already have taken effect. Check the new observation before doing anything; never send it "
             "again blindly.";
    case DriverErrorKind::failed:
      break;
  }
  return "Check the new observation; retry once differently if the step did not take effect.";
}

// A failure that is not a driver error says nothing about whether the input went out.
DriverError driver_error(const Error& error) {
  if (auto typed = DriverError::from(error)) return std::move(*typed);
  return DriverError{DriverErrorKind::uncertain, error.message};
}

Executed executed_after(DriverErrorKind kind, bool wait) {
  switch (kind) {
    case DriverErrorKind::stale:
    case DriverErrorKind::unsupported:
    case DriverErrorKind::blocked:
      return Executed::no;
    case DriverErrorKind::session_lost:
    case DriverErrorKind::uncertain:
      return Executed::undetermined;
    case DriverErrorKind::failed:
      break;
  }
  return wait ? Executed::no : Executed::yes;
}

std::uint32_t millis(Instant from, Instant to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

bool element_kind(StepKind k) {
  return k == StepKind::press || k == StepKind::set_text || k == StepKind::select || k == StepKind::toggle;
}

bool positional_step(const Step& step) {
  switch (step.kind()) {
    case StepKind::click:
    case StepKind::scroll:
      return true;
    case StepKind::double_click:
      return !step.as<step::DoubleClick>()->id;
    case StepKind::right_click:
      return !step.as<step::RightClick>()->id;
    case StepKind::move:
      return !step.as<step::Move>()->id;
    case StepKind::drag:
      return !step.as<step::Drag>()->id;
    default:
      return false;
  }
}

bool types_text(StepKind k) { return k == StepKind::set_text || k == StepKind::type || k == StepKind::paste; }

std::string shortest(double seconds) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, seconds).ptr;
  return std::string(buf, end);
}

std::string quoted_titles(const std::vector<const Window*>& windows) {
  std::string out;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += windows[i]->title;
    out += '"';
  }
  return out;
}

struct Stop {
  std::string reason;
  std::string hint;  // may be empty
};

std::optional<std::string> hint_text(const std::string& hint) {
  return hint.empty() ? std::nullopt : std::optional<std::string>(hint);
}

// One run's state; lives in run_batch's frame, so the steps below may refer to it.
struct Run {
  std::shared_ptr<SurfaceDriver> driver;
  std::shared_ptr<Hooks> hooks;
  Batch batch;
  async::CancellationToken cancel;
  Pace pace;
  std::shared_ptr<const async::Clock> clock;

  Instant start{};
  std::unordered_set<std::string> known;
  bool known_baseline = false;  // the known set holds a list that was actually read
  std::optional<Stop> stop;
  bool positional = false;
  bool session_lost = false;
  BatchResult result;

  Instant now() const { return clock->now(); }
  void set_stop(std::string reason, std::string hint) { stop = Stop{std::move(reason), std::move(hint)}; }

  // Waits until the person has left mouse and keyboard alone for a while, at most input_wait.
  async::Task<void> pause() {
    const Instant deadline = async::after(now(), pace.input_wait);
    while (!cancel.is_cancelled() && now() < deadline) {
      const auto last = driver->last_user_input();
      if (!last) break;
      const Duration since = now() > *last ? now() - *last : Duration::zero();
      if (since >= pace.input_quiet) break;
      co_await async::sleep_for(clock, pace.poll, cancel);
    }
  }

  async::Task<Result<std::optional<std::string>>> wait_step(const step::Wait& wait) {
    if (!wait.appears) {
      const Duration d =
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait.seconds.value_or(1.0)));
      co_await async::sleep_for(clock, d, cancel);
      co_return std::optional<std::string>();
    }
    const double seconds = wait.seconds.value_or(10.0);
    const Instant deadline =
        async::after(now(), std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    const Duration interval = std::max<Duration>(pace.poll, std::chrono::milliseconds(250));
    while (true) {
      auto seen = co_await driver->appears(*wait.appears);
      if (!seen) co_return std::move(seen).error();
      if (*seen) co_return std::optional<std::string>();
      if (now() >= deadline || cancel.is_cancelled()) {
        DriverError missed{DriverErrorKind::failed,
                           "\"" + *wait.appears + "\" did not appear within " + shortest(seconds) + " seconds."};
        co_return missed.error();
      }
      co_await async::sleep_for(clock, interval, cancel);
    }
  }

  async::Task<Result<std::optional<std::string>>> carry_out(const Step& step) {
    if (const auto* wait = step.as<step::Wait>()) co_return co_await wait_step(*wait);
    if (types_text(step.kind())) {
      auto password = co_await driver->enters_password(step);
      if (!password) co_return std::move(password).error();
      if (*password) {
        DriverError blocked{DriverErrorKind::blocked, std::string(kPassword)};
        co_return blocked.error();
      }
    }
    co_return co_await driver->perform(step);
  }

  // Whether the step may act on its target; sets the stop when it may not.
  async::Task<bool> approved(const Step& step) {
    const Scope* scope = hooks->approval_scope();
    const auto group = group_of(step);
    if (scope == nullptr || !group) co_return true;
    auto labelled = co_await driver->target(step);
    const std::optional<Target> target = labelled ? std::optional<Target>(labelled->target) : std::nullopt;
    if (scope->permits(target, *group, driver->knows_targets())) co_return true;
    std::string reason = labelled
                             ? "This step would act on " + labelled->label + ", which the user has not approved for it."
                             : std::string(kUntargeted);
    set_stop(std::move(reason), std::string(kApprovalHint));
    co_return false;
  }

  void append_stopped(std::size_t i, const Step& step) {
    result.steps.push_back(stopped(i, step, stop->reason, hint_text(stop->hint)));
  }

  // Windows that opened after a step; a window no step of the batch was expected to open stops it.
  async::Task<void> check_windows(std::size_t i, const Step& step) {
    auto listed = co_await driver->windows();
    if (!listed) co_return;
    if (!known_baseline) {
      // The list before the batch was not read: this first list is the baseline, not news.
      for (const auto& w : *listed) known.insert(w.id);
      known_baseline = true;
      co_return;
    }
    std::vector<const Window*> fresh;
    for (const auto& w : *listed) {
      if (!known.contains(w.id)) fresh.push_back(&w);
    }
    const auto& steps = batch.steps;
    const bool last = i + 1 == steps.size();
    const bool expected = step.kind() == StepKind::open || step.kind() == StepKind::new_tab || last ||
                          (steps[i + 1].kind() == StepKind::wait && steps[i + 1].as<step::Wait>()->appears);
    if (!fresh.empty() && !expected) set_stop("A new window opened: " + quoted_titles(fresh) + ".", "");
    for (const auto& w : *listed) known.insert(w.id);
  }

  async::Task<void> run_step(std::size_t i) {
    const Step& step = batch.steps[i];
    if (stop) {
      result.steps.push_back(skipped(i, step, stop->reason));
      co_return;
    }
    if (cancel.is_cancelled()) {
      set_stop(std::string(kStoppedByTask), "");
      append_stopped(i, step);
      co_return;
    }
    if (const auto last = driver->last_user_input(); last && *last > start) {
      co_await pause();
      set_stop(std::string(kPausedReason), std::string(kPausedHint));
      append_stopped(i, step);
      co_return;
    }
    if (!co_await approved(step)) {
      append_stopped(i, step);
      co_return;
    }
    if (auto before = co_await hooks->before_step(i, batch.steps.size(), step); !before) {
      set_stop("The step was not sent: " + before.error().message, "");
      append_stopped(i, step);
      co_return;
    }
    if (positional_step(step)) positional = true;
    const bool wait = step.kind() == StepKind::wait;
    const Instant step_start = now();
    auto outcome = co_await carry_out(step);
    if (!outcome) {
      const DriverError error = driver_error(outcome.error());
      session_lost = error.kind == DriverErrorKind::session_lost;
      StepResult failed = stopped(i, step, error.reason, std::string(hint_of(error.kind)));
      failed.executed = executed_after(error.kind, wait);
      result.steps.push_back(std::move(failed));
      set_stop("Step " + std::to_string(i) + " stopped.", "");
    } else {
      StepResult done;
      done.step = i;
      done.kind = std::string(step.kind_name());
      done.status = StepStatus::done;
      done.text = std::move(*outcome);
      done.executed = wait ? Executed::no : Executed::yes;
      result.steps.push_back(std::move(done));
    }
    result.steps.back().perform_ms = millis(step_start, now());
    const bool pair =
        element_kind(step.kind()) && i + 1 < batch.steps.size() && element_kind(batch.steps[i + 1].kind());
    if (!stop && !pair && !wait) {
      const Instant settle_start = now();
      (void)co_await driver->settle(pace.settle_budget);
      result.steps.back().settle_ms = millis(settle_start, now());
    }
    (void)co_await hooks->after_step(result.steps.back());
    if (!stop && !pair) co_await check_windows(i, step);
  }

  async::Task<void> observe_after() {
    std::optional<Include> include;
    switch (batch.observe) {
      case ObserveAfter::auto_:
        include = driver->after_batch_include(positional, result.completed);
        break;
      case ObserveAfter::none:
        break;
      case ObserveAfter::controls:
        include = Include::controls;
        break;
      case ObserveAfter::screenshot:
        include = Include::both;
        break;
    }
    if (!include || session_lost) co_return;
    if (auto allowed = co_await hooks->before_observation(); !allowed) {
      Observed refused;
      refused.observation.notes.push_back("Could not observe after the batch: " + allowed.error().message);
      result.observation = std::move(refused);
      co_return;
    }
    ObserveRequest request;
    request.include = *include;
    auto observed = co_await driver->observe(std::move(request));
    if (observed) {
      result.observation = std::move(*observed);
      co_return;
    }
    Observed failed;
    failed.observation.notes.push_back("Could not observe after the batch: " + driver_error(observed.error()).reason);
    result.observation = std::move(failed);
  }

  async::Task<BatchResult> run() {
    start = now();
    auto before = co_await driver->windows();
    result.windows_ms = millis(start, now());
    if (before) {
      for (const auto& w : *before) known.insert(w.id);
      known_baseline = true;
    }
    const bool before_known = known_baseline;
    for (std::size_t i = 0; i < batch.steps.size(); ++i) co_await run_step(i);

    result.completed = std::all_of(result.steps.begin(), result.steps.end(),
                                   [](const StepResult& s) { return s.status == StepStatus::done; });
    result.sent = std::any_of(result.steps.begin(), result.steps.end(),
                              [](const StepResult& s) { return s.executed != Executed::no; });
    result.session_lost = session_lost;
    // Changes are reported only between two lists that were read: a lost session, or a list that
    // could not be read, says nothing about which windows opened or closed.
    if (!session_lost) {
      auto after = co_await driver->windows();
      if (before_known && after) result.changes = changes(*before, *after);
    }
    const std::uint32_t total = millis(start, now());
    result.steps_ms = total > result.windows_ms ? total - result.windows_ms : 0;
    const Instant observe_start = now();
    co_await observe_after();
    result.observe_ms = millis(observe_start, now());
    co_return std::move(result);
  }
};

}  // namespace

async::Task<BatchResult> run_batch(std::shared_ptr<SurfaceDriver> driver, std::shared_ptr<Hooks> hooks, Batch batch,
                                   async::CancellationToken cancel, Pace pace,
                                   std::shared_ptr<const async::Clock> clock) {
  Run run;
  run.driver = std::move(driver);
  run.hooks = std::move(hooks);
  run.batch = std::move(batch);
  run.cancel = std::move(cancel);
  run.pace = pace;
  run.clock = std::move(clock);
  co_return co_await run.run();
}

std::vector<Need> needs_of(const Batch& batch, const std::vector<std::optional<LabelledTarget>>& plan) {
  std::vector<Need> out;
  const std::size_t n = std::min(batch.steps.size(), plan.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto group = group_of(batch.steps[i]);
    if (!group) continue;
    const auto& planned = plan[i];
    const bool known = std::any_of(out.begin(), out.end(), [&](const Need& need) {
      if (need.group != *group || need.target.has_value() != planned.has_value()) return false;
      return !planned || *need.target == planned->target;
    });
    if (known) continue;
    if (planned)
      out.push_back(Need{planned->target, *group, planned->label});
    else
      out.push_back(Need{std::nullopt, *group, ""});
  }
  return out;
}

Changes changes(const std::vector<Window>& before, const std::vector<Window>& after) {
  auto holds = [](const std::vector<Window>& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Window& w) { return w.id == id; });
  };
  Changes out;
  for (const auto& w : after) {
    if (!holds(before, w.id)) out.opened.push_back(w);
  }
  for (const auto& w : before) {
    if (!holds(after, w.id)) out.closed.push_back(w.title);
  }
  const auto focused_after = std::find_if(after.begin(), after.end(), [](const Window& w) { return w.focused; });
  if (focused_after == after.end()) return out;
  const auto focused_before = std::find_if(before.begin(), before.end(), [](const Window& w) { return w.focused; });
  if (focused_before != before.end() && focused_before->id == focused_after->id) return out;
  const auto same =
      std::find_if(after.begin(), after.end(), [&](const Window& w) { return w.id == focused_after->id; });
  out.focus = same->title;
  return out;
}

StepResult skipped(std::size_t index, const Step& step, std::string reason) {
  StepResult r;
  r.step = index;
  r.kind = std::string(step.kind_name());
  r.status = StepStatus::skipped;
  r.reason = std::move(reason);
  return r;
}

StepResult stopped(std::size_t index, const Step& step, std::string reason, std::optional<std::string> hint) {
  StepResult r;
  r.step = index;
  r.kind = std::string(step.kind_name());
  r.status = StepStatus::stopped;
  r.reason = std::move(reason);
  r.hint = std::move(hint);
  return r;
}

NameLookup ReferenceRecorder::lookup() const {
  return [ids = ids_](std::string_view id) -> std::optional<std::string> {
    ids->emplace_back(id);
    return std::nullopt;
  };
}

}  // namespace kovra::tools_common::surface
