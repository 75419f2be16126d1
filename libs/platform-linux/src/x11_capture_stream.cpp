// The XShm capture thread.

#include "x11_capture_stream.hpp"

#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "kovra/platform_linux/screen_reader.hpp"
#include "x11_connection.hpp"

namespace kovra::platform_linux {
namespace {

using std::chrono::steady_clock;
constexpr auto kIdleEvery = std::chrono::milliseconds(500);

// Runs on the stream's thread until stop is set. The connection it owns serves damage events,
// while the reader opens a second one for pixels. The stop flag is a reference into the stream,
// which therefore has to outlive this loop.
void capture_loop(const std::atomic<bool>& stop, XConnection connection, platform::RectF rect,
                  platform::StreamConfig config, std::shared_ptr<platform::StreamSink> sink) {
  ::Display* d = connection.get();
  int damage_event = 0;
  int damage_error = 0;
  const bool damage = x11_call(XDamageQueryExtension, d, &damage_event, &damage_error);
  // The watch covers the whole root window, so a change on another monitor also causes a new
  // frame. The server reports once when damage appears and stays silent until it is subtracted.
  Damage watch = damage ? x11_call(XDamageCreate, d, DefaultRootWindow(d), XDamageReportNonEmpty) : 0;
  auto reader = ScreenReader::open(rect);
  std::vector<std::uint8_t> bgra;
  bool dirty = true;
  // Starting one second in the past lets the first frame go out at once for intervals up to a
  // second.
  auto last_frame = steady_clock::now() - std::chrono::seconds(1);
  auto last_status = last_frame;

  while (!stop.load()) {
    while (x11_call(XPending, d) > 0) {
      XEvent event;
      x11_call(XNextEvent, d, &event);
      if (damage && event.type == damage_event + XDamageNotify) dirty = true;
    }
    const auto now = steady_clock::now();
    if ((dirty || !damage) && now - last_frame >= config.min_frame_interval) {
      // Damage is cleared before the read: a change made during the read then raises a new event
      // and is caught by the next frame.
      if (damage) x11_call(XDamageSubtract, d, watch, 0, 0);
      dirty = false;
      platform::CaptureSample sample;
      sample.status = static_cast<std::int32_t>(platform::SampleStatus::complete);
      if (reader && reader->read(config.width, config.height, bgra)) {
        sample.image =
            platform::PixelImage{config.width, config.height, config.width * 4, platform::kPixelFormatBgra, bgra};
        sample.content_rect = platform::RectF{0, 0, double(config.width), double(config.height)};
        sample.scale = 1.0;
      }
      sink->on_sample(sample);
      last_frame = last_status = now;
      continue;
    }
    // A frame also resets last_status, so after a frame at 0 ms a still screen gives idle samples
    // near 500 and 1000 ms.
    if (now - last_status >= kIdleEvery) {
      sink->on_sample(platform::CaptureSample{static_cast<std::int32_t>(platform::SampleStatus::idle), std::nullopt,
                                              std::nullopt, std::nullopt});
      last_status = now;
    }
    // Wakes on X traffic or after 10 ms, which bounds how late a stop or a due frame is noticed.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  if (damage) x11_call(XDamageDestroy, d, watch);
}

}  // namespace

kovra::Result<std::unique_ptr<platform::CaptureStream>> X11CaptureStream::start(
    const platform::RectF& rect, const platform::StreamConfig& config, std::shared_ptr<platform::StreamSink> sink) {
  // Opened on the caller's thread so that a missing display comes back as an error before a thread
  // exists.
  auto connection = open_display();
  if (!connection) return kovra::Error::coded("capture_unavailable", "Could not attach ScreenCaptureKit output");
  std::unique_ptr<X11CaptureStream> stream(new X11CaptureStream());
  // std::thread copies its arguments, so the flag is passed by reference; the stream is already on
  // the heap and its address stays put.
  stream->thread_ = std::thread(capture_loop, std::cref(stream->stop_), std::move(connection), rect, config,
                                std::move(sink));
  return std::unique_ptr<platform::CaptureStream>(std::move(stream));
}

// The join waits for a running on_sample call to return, so the stream must not be destroyed from
// inside its own sink.
X11CaptureStream::~X11CaptureStream() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kovra::platform_linux
