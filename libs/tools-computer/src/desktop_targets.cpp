// The desktop driver's answers to which application a step, or each step of a batch, acts on: a
// control or window id leads to the process the helper recorded for it, a screenshot pixel to the
// window under the same point of the shared display, and the rest to the application in front.

#include "kovra/base/async/task.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_computer/desktop_apps.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;

class DriverStepApps final : public StepApps {
 public:
  DriverStepApps(const DesktopState& state, const CaptureSession* session, ScreenApps& screen)
      : state_(state), session_(session), screen_(screen) {}

  std::optional<AppTarget> of_id(const std::string& id) override {
    const std::string trimmed(unicode::trim(id));
    std::optional<int> pid;
    if (auto control = state_.controls.find(trimmed); control != state_.controls.end()) {
      pid = control->second.pid;
    } else if (auto window = state_.windows.find(trimmed); window != state_.windows.end()) {
      if (auto owner = state_.window_pids.find(window->second); owner != state_.window_pids.end()) pid = owner->second;
    }
    if (!pid) return std::nullopt;
    return screen_.running_app(*pid);
  }

  // The pixel maps onto the shared display as a pointer step would place it.
  std::optional<AppTarget> of_point(surface::Point pixel) override {
    if (!state_.shot) return std::nullopt;
    const auto& view = *state_.shot;
    if (!(pixel.x >= 0 && pixel.x < view.image_width && pixel.y >= 0 && pixel.y < view.image_height)) {
      return std::nullopt;
    }
    const auto at = shot::frame_point(view, pixel);
    double x = at.x;
    double y = at.y;
    if (session_ != nullptr && !session_->displays().empty()) {
      if (const auto& origin = session_->displays().front().origin) {
        x += origin->first;
        y += origin->second;
      }
    }
    const auto owner = screen_.owner_at(x, y);
    if (!owner) return std::nullopt;
    return screen_.running_app(*owner);
  }

 private:
  const DesktopState& state_;
  const CaptureSession* session_;
  ScreenApps& screen_;
};

std::optional<AppTarget> in_front(ScreenApps& screen) {
  const auto pid = screen.frontmost_pid();
  if (!pid) return std::nullopt;
  return screen.running_app(*pid);
}

std::optional<surface::LabelledTarget> labelled_or_none(const std::optional<AppTarget>& app) {
  if (!app) return std::nullopt;
  return labelled(*app);
}

}  // namespace

std::optional<surface::LabelledTarget> DesktopDriver::target_now(const surface::Step& step) {
  auto screen = apps_();
  DriverStepApps apps(*state_, session_.get(), *screen);
  return labelled_or_none(app_of_step(step, in_front(*screen), apps));
}

std::vector<std::optional<surface::LabelledTarget>> DesktopDriver::plan_now(const std::vector<surface::Step>& steps) {
  auto screen = apps_();
  DriverStepApps apps(*state_, session_.get(), *screen);
  std::vector<std::optional<surface::LabelledTarget>> out;
  for (const auto& app : plan_apps(steps, in_front(*screen), apps)) out.push_back(labelled_or_none(app));
  return out;
}

async::Task<std::optional<surface::LabelledTarget>> DesktopDriver::target(surface::Step step) {
  auto run = [this, step = std::move(step)]() { return target_now(step); };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

async::Task<std::vector<std::optional<surface::LabelledTarget>>> DesktopDriver::plan(std::vector<surface::Step> steps) {
  auto run = [this, steps = std::move(steps)]() { return plan_now(steps); };
  co_return co_await async::run_blocking(blocking_, std::move(run));
}

}  // namespace kovra::tools_computer
