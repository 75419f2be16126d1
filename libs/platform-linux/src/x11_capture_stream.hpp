#pragma once
// A capture stream of one monitor's rectangle: its own Xlib connection and thread, XShm reads
// (XGetImage when shared memory is refused), paced by XDamage: a complete sample when the screen
// changed (at most 15 a second), an idle sample about once a second while it stays still.

#include <atomic>
#include <memory>
#include <thread>

#include "kovra/platform/capture.hpp"

namespace kovra::platform_linux {

class X11CaptureStream final : public platform::CaptureStream {
 public:
  // Starts the thread; the monitor's rectangle is in root window pixels.
  static kovra::Result<std::unique_ptr<platform::CaptureStream>> start(const platform::RectF& rect,
                                                                       const platform::StreamConfig& config,
                                                                       std::shared_ptr<platform::StreamSink> sink);
  ~X11CaptureStream() override;

 private:
  X11CaptureStream() = default;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kovra::platform_linux
