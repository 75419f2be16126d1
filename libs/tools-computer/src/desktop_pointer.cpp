// The desktop driver's pointer steps. The model names pixels of the latest screenshot or a
// control of the latest observation; each step takes a fresh frame of the shared display, maps
// the pixels or the control's centre onto it, and hands the helper a pointer input anchored in
// that frame, which the helper checks (the window and the element under the point, a held
// button, the person's own input) before it posts anything. The helper's records carry no
// control bounds, so a control is found again over the accessibility bus by its name in its
// window; its input holds no keys, so the step's modifier keys are held around its dispatch.

#include <charconv>
#include <cmath>

#include "driver_failure.hpp"
#include "held_keys.hpp"
#include "kovra/platform/control_frame.hpp"
#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
using tools_common::surface::DriverError;
using tools_common::surface::DriverErrorKind;

// One wheel notch's worth of the helper's scroll distance, which counts pixels.
constexpr std::int32_t kScrollPixelsPerStep = 40;
constexpr std::int32_t kMaxScrollPixels = 5000;
// A control's place is looked for this long over the accessibility bus.
constexpr auto kControlSearchTime = std::chrono::milliseconds(900);

// The shortest text that reads back as the same number; no fraction for a whole one.
std::string number_text(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

Error no_bounds(const std::string& id) {
  return failure(DriverErrorKind::unsupported, id + " does not say where it is on screen; press it instead.");
}

// A point of a frame and the one frame pixel it falls in, whose content the helper compares
// before and after.
capture_wire::Anchor anchor_at(double x, double y, std::uint32_t width, std::uint32_t height) {
  const auto cell = [](double v, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::min<double>(std::floor(v), size - 1));
  };
  return capture_wire::Anchor{{x, y}, {cell(x, width), cell(y, height), 1, 1}};
}

}  // namespace

Result<surface::Point> DesktopDriver::control_center(const std::string& id) const {
  KOVRA_TRY(const auto* e, entry(id));
  // Without a shared screen the place would aim at nothing.
  if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  const auto title = state_->window_names.find(e->window);
  if (!e->pid || title == state_->window_names.end()) return no_bounds(id);
  const auto frame = platform::control_frame({*e->pid, title->second, e->name, kControlSearchTime});
  if (!frame) return no_bounds(id);
  return surface::Point{frame->x + frame->width * 0.5, frame->y + frame->height * 0.5};
}

// Where an aim lies in a frame of the shared display: a screenshot pixel scaled from the
// screenshot, a control's centre moved from the screen into the display.
Result<capture_wire::Anchor> DesktopDriver::anchor_of(const Aim& aim, const CapturedFrame& frame) const {
  if (const auto* pixel = std::get_if<surface::Point>(&aim)) {
    const auto& view = *state_->shot;
    if (frame.width != view.frame_width || frame.height != view.frame_height) {
      return failure(DriverErrorKind::stale, "The shared screen changed size since the screenshot. Nothing was sent.");
    }
    const auto at = shot::frame_point(view, *pixel);
    return anchor_at(at.x, at.y, frame.width, frame.height);
  }
  const auto& control = std::get<ControlAim>(aim);
  const auto& display = session_->displays().front();
  const auto origin = display.origin.value_or(std::make_pair(0, 0));
  const double x = (control.center.x - origin.first) * frame.width / display.width;
  const double y = (control.center.y - origin.second) * frame.height / display.height;
  if (!(x >= 0 && x < frame.width && y >= 0 && y < frame.height)) return no_bounds(control.id);
  return anchor_at(x, y, frame.width, frame.height);
}

Result<DesktopDriver::Aim> DesktopDriver::aim_at(const std::optional<std::string>& id, surface::Point pixel) const {
  if (!id) {
    KOVRA_TRY_VOID(on_screenshot(pixel));
    return Aim{pixel};
  }
  KOVRA_TRY(auto center, control_center(*id));
  return Aim{ControlAim{*id, center}};
}

Result<void> DesktopDriver::on_screenshot(surface::Point pixel) const {
  if (!state_->shot) {
    return failure(DriverErrorKind::unsupported,
                   "Pointer steps use pixels of a screenshot, and none has been shown yet. Call desktop_observe with "
                   "include=both, then use its pixels.");
  }
  const auto& view = *state_->shot;
  if (pixel.x >= 0 && pixel.x < view.image_width && pixel.y >= 0 && pixel.y < view.image_height) return {};
  return failure(DriverErrorKind::failed,
                 "(" + number_text(pixel.x) + ", " + number_text(pixel.y) + ") is outside the screenshot, which is " +
                     std::to_string(view.image_width) + " x " + std::to_string(view.image_height) + " pixels.");
}

Result<void> DesktopDriver::pointer(const std::string& kind, const Aim& at, const std::optional<Aim>& to,
                                    std::optional<std::int32_t> scroll, const std::vector<surface::Modifier>& held) {
  if (!session_ || session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
  auto frame = session_->frame(0);
  if (!frame) {
    if (session_->ended()) return failure(DriverErrorKind::session_lost, "Screen sharing ended.");
    return failure(DriverErrorKind::failed, kind + ": " + frame.error().message + ".");
  }
  capture_wire::Pointer request;
  request.frame = frame->frame;
  request.kind = kind;
  KOVRA_TRY(request.origin, anchor_of(at, *frame));
  if (to) {
    KOVRA_TRY(request.destination, anchor_of(*to, *frame));
  }
  request.scroll = scroll;
  return input(capture_wire::Request{capture_wire::input::PointerInput{std::move(request)}}, kind, held);
}

Result<void> DesktopDriver::pointer_step(const surface::Step& step) {
  using namespace surface::step;
  return std::visit(
      [&](const auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Click>) {
          KOVRA_TRY(auto at, aim_at(std::nullopt, {s.x, s.y}));
          return pointer("click", at, std::nullopt, std::nullopt, s.modifiers);
        } else if constexpr (std::is_same_v<S, DoubleClick>) {
          // A control's centre is clicked without keys; only pixels take the step's modifiers.
          KOVRA_TRY(auto at, aim_at(s.id, {s.x, s.y}));
          return pointer("double_click", at, std::nullopt, std::nullopt,
                         s.id ? std::vector<surface::Modifier>{} : s.modifiers);
        } else if constexpr (std::is_same_v<S, RightClick>) {
          KOVRA_TRY(auto at, aim_at(s.id, {s.x, s.y}));
          return pointer("right_click", at, std::nullopt, std::nullopt, {});
        } else if constexpr (std::is_same_v<S, Move>) {
          KOVRA_TRY(auto at, aim_at(s.id, {s.x, s.y}));
          return pointer("move", at, std::nullopt, std::nullopt, {});
        } else if constexpr (std::is_same_v<S, Drag>) {
          // Controls at both ends, or pixels at both.
          const bool controls = s.id && s.to_id;
          KOVRA_TRY(auto from, aim_at(controls ? s.id : std::nullopt, s.from));
          KOVRA_TRY(auto to, aim_at(controls ? s.to_id : std::nullopt, s.to));
          return pointer("drag", from, to, std::nullopt, s.modifiers);
        } else if constexpr (std::is_same_v<S, Scroll>) {
          if (s.dx != 0) {
            return failure(DriverErrorKind::unsupported,
                           "Sideways scrolling is not available on this desktop; scroll with dy, or use keys.");
          }
          KOVRA_TRY(auto at, aim_at(std::nullopt, {s.x, s.y}));
          if (s.dy == 0) return {};  // nothing to scroll
          // A wheel step down moves the content up: the helper's distance counts upward.
          const std::int64_t pixels = -std::int64_t{s.dy} * kScrollPixelsPerStep;
          if (std::llabs(pixels) > kMaxScrollPixels) {
            return failure(DriverErrorKind::failed, "scroll moves at most " +
                                                        std::to_string(kMaxScrollPixels / kScrollPixelsPerStep) +
                                                        " steps at a time.");
          }
          return pointer("scroll", at, std::nullopt, static_cast<std::int32_t>(pixels), s.modifiers);
        } else {
          return failure(DriverErrorKind::unsupported, "This step is not a pointer step.");
        }
      },
      step.value);
}

}  // namespace kovra::tools_computer
