// The desktop driver's pointer steps. The model names pixels of the latest screenshot; each step
// takes a fresh frame of the shared display, maps the pixels onto it, and hands the helper a
// pointer input anchored in that frame, which the helper checks (the window and the element under
// the point, a held button, the person's own input) before it posts anything. The helper's records
// carry no control bounds, so a pointer step by control id cannot be placed, and its input holds
// no modifier keys; both are refused before anything is sent.

#include <charconv>
#include <cmath>

#include "kovra/tools_computer/desktop_driver.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
using tools_common::surface::DriverError;
using tools_common::surface::DriverErrorKind;

// One wheel notch's worth of the helper's scroll distance, which counts pixels.
constexpr std::int32_t kScrollPixelsPerStep = 40;
constexpr std::int32_t kMaxScrollPixels = 5000;

Error refused(DriverErrorKind kind, std::string reason) { return DriverError{kind, std::move(reason)}.error(); }

// The shortest text that reads back as the same number; no fraction for a whole one.
std::string number_text(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

Error no_bounds(const std::string& id) {
  return refused(DriverErrorKind::unsupported, id + " does not say where it is on screen; press it instead.");
}

Error no_modifiers() {
  return refused(DriverErrorKind::unsupported,
                 "Pointer steps cannot hold modifier keys on this desktop; send the step without modifiers, or use "
                 "keys.");
}

// The point of a frame of `width` x `height` pixels that shows the screenshot pixel, and the one
// frame pixel it falls in, whose content the helper compares before and after.
capture_wire::Anchor anchor_in(surface::Point pixel, const DesktopState::Shot& shot, std::uint32_t width,
                               std::uint32_t height) {
  const double x = pixel.x * width / shot.width;
  const double y = pixel.y * height / shot.height;
  const auto cell = [](double v, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::min<double>(std::floor(v), size - 1));
  };
  return capture_wire::Anchor{{x, y}, {cell(x, width), cell(y, height), 1, 1}};
}

}  // namespace

Result<void> DesktopDriver::on_screenshot(surface::Point pixel) const {
  if (!state_->shot) {
    return refused(DriverErrorKind::unsupported,
                   "Pointer steps use pixels of a screenshot, and none has been shown yet. Call desktop_observe with "
                   "include=both, then use its pixels.");
  }
  const auto& shot = *state_->shot;
  if (pixel.x >= 0 && pixel.x < shot.width && pixel.y >= 0 && pixel.y < shot.height) return {};
  return refused(DriverErrorKind::failed, "(" + number_text(pixel.x) + ", " + number_text(pixel.y) +
                                              ") is outside the screenshot, which is " + std::to_string(shot.width) +
                                              " x " + std::to_string(shot.height) + " pixels.");
}

Result<void> DesktopDriver::pointer(const std::string& kind, surface::Point at, std::optional<surface::Point> to,
                                    std::optional<std::int32_t> scroll) {
  KOVRA_TRY_VOID(on_screenshot(at));
  if (to) KOVRA_TRY_VOID(on_screenshot(*to));
  if (!session_ || session_->ended()) return refused(DriverErrorKind::session_lost, "Screen sharing ended.");
  auto frame = session_->frame(0);
  if (!frame) {
    if (session_->ended()) return refused(DriverErrorKind::session_lost, "Screen sharing ended.");
    return refused(DriverErrorKind::failed, kind + ": " + frame.error().message + ".");
  }
  const auto& shot = *state_->shot;
  if (frame->width != shot.frame_width || frame->height != shot.frame_height) {
    return refused(DriverErrorKind::stale, "The shared screen changed size since the screenshot. Nothing was sent.");
  }
  capture_wire::Pointer request;
  request.frame = frame->frame;
  request.kind = kind;
  request.origin = anchor_in(at, shot, frame->width, frame->height);
  if (to) request.destination = anchor_in(*to, shot, frame->width, frame->height);
  request.scroll = scroll;
  return input(capture_wire::Request{capture_wire::input::PointerInput{std::move(request)}}, kind);
}

Result<void> DesktopDriver::pointer_step(const surface::Step& step) {
  using namespace surface::step;
  return std::visit(
      [&](const auto& s) -> Result<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Click>) {
          if (!s.modifiers.empty()) return no_modifiers();
          return pointer("click", {s.x, s.y}, std::nullopt, std::nullopt);
        } else if constexpr (std::is_same_v<S, DoubleClick>) {
          if (s.id) return no_bounds(*s.id);
          if (!s.modifiers.empty()) return no_modifiers();
          return pointer("double_click", {s.x, s.y}, std::nullopt, std::nullopt);
        } else if constexpr (std::is_same_v<S, RightClick>) {
          if (s.id) return no_bounds(*s.id);
          return pointer("right_click", {s.x, s.y}, std::nullopt, std::nullopt);
        } else if constexpr (std::is_same_v<S, Move>) {
          if (s.id) return no_bounds(*s.id);
          return pointer("move", {s.x, s.y}, std::nullopt, std::nullopt);
        } else if constexpr (std::is_same_v<S, Drag>) {
          if (s.id && s.to_id) return no_bounds(*s.id);
          if (!s.modifiers.empty()) return no_modifiers();
          return pointer("drag", s.from, s.to, std::nullopt);
        } else if constexpr (std::is_same_v<S, Scroll>) {
          if (!s.modifiers.empty()) return no_modifiers();
          if (s.dx != 0) {
            return refused(DriverErrorKind::unsupported,
                           "Sideways scrolling is not available on this desktop; scroll with dy, or use keys.");
          }
          if (s.dy == 0) return on_screenshot({s.x, s.y});  // nothing to scroll
          // A wheel step down moves the content up: the helper's distance counts upward.
          const std::int64_t pixels = -std::int64_t{s.dy} * kScrollPixelsPerStep;
          if (std::llabs(pixels) > kMaxScrollPixels) {
            return refused(DriverErrorKind::failed, "scroll moves at most " +
                                                        std::to_string(kMaxScrollPixels / kScrollPixelsPerStep) +
                                                        " steps at a time.");
          }
          return pointer("scroll", {s.x, s.y}, std::nullopt, static_cast<std::int32_t>(pixels));
        } else {
          return refused(DriverErrorKind::unsupported, "This step is not a pointer step.");
        }
      },
      step.value);
}

}  // namespace kovra::tools_computer
