#pragma once
// Screen capture: the permission to capture, the displays offered for sharing, the consent
// dialog, and a stream of samples of one display. Samples arrive on a thread of the back end's
// choosing, as BGRA images with a status, the content rectangle and the scale.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/platform/geometry.hpp"
#include "kovra/platform/screen.hpp"

namespace kovra::platform {

// The status a sample carries: 0 complete, 1 idle, 2 blank, 3 suspended, 4 started, 5 stopped.
enum class SampleStatus : std::int32_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

inline constexpr std::uint32_t kPixelFormatBgra = 0x42475241;  // 'BGRA'

struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint32_t pixel_format = kPixelFormatBgra;
  std::span<const std::uint8_t> data;  // valid during the sample callback only
};

struct CaptureSample {
  std::optional<std::int32_t> status;  // none when the sample carries no readable status
  std::optional<PixelImage> image;
  std::optional<RectF> content_rect;   // in points
  std::optional<double> scale;         // pixels per point of the content
};

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void on_sample(const CaptureSample& sample) = 0;
  virtual void on_stopped() = 0;
};

struct StreamConfig {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::milliseconds min_frame_interval{1000 / 15};
  bool shows_cursor = false;
  int queue_depth = 3;
};

// A running stream; destroying it stops the capture, and no sample arrives after that.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;          // the first is the default answer
  std::vector<std::string> checkbox_titles;  // shown only when `show_checkboxes`
  std::vector<bool> states;
  bool show_checkboxes = false;
};

// `response` is 1000 for the first button, 1001 for the second, and so on; anything else means
// the dialog was closed without a button. `failure` says why no dialog could be shown.
struct AlertAnswer {
  int response = 0;
  std::vector<bool> states;
  std::optional<std::string> failure;

  static AlertAnswer button(int response, std::vector<bool> states = {}) {
    return AlertAnswer{response, std::move(states), std::nullopt};
  }
};

class Capture {
 public:
  virtual ~Capture() = default;
  virtual bool preflight_access() = 0;
  virtual bool request_access() = 0;
  // Asks for the displays that can be shared; `done` runs on the main thread during a pump, with
  // none when the platform gave no answer object. It may never run.
  virtual void shareable_displays(std::function<void(std::optional<std::vector<Display>>)> done) = 0;
  // Shows the consent dialog and waits for the person's answer.
  virtual AlertAnswer run_alert(const Alert& alert) = 0;
  virtual Result<std::unique_ptr<CaptureStream>> start_stream(const StreamConfig& config,
                                                              std::shared_ptr<StreamSink> sink) = 0;
};

}  // namespace kovra::platform
