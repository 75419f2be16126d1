#pragma once
// Displays from RandR 1.5 monitors, re-read whenever asked: monitor changes made with
// `xrandr --setmonitor` send no event, so nothing is cached. A monitor's identity is its name.

#include <functional>
#include <mutex>

#include "kovra/platform/screen.hpp"
#include "x11_connection.hpp"

namespace kovra::platform_linux {

class X11Screen final : public platform::Screen {
 public:
  explicit X11Screen(::Display* d);
  std::vector<platform::Display> active_displays() override;
  std::optional<std::uint32_t> main_display() override;
  bool monitor(std::function<void()> changed) override;
  void stop_monitoring() override;
  // Handles one event of the connection; true when it was a RandR event. The watcher hears of it
  // only when the displays differ from those it last heard of: a program that merely asks RandR
  // for its resources makes the server probe its outputs and send events for an unchanged layout.
  bool handle_event(const XEvent& event);

 private:
  ::Display* d_;
  int randr_event_base_ = 0;
  bool randr_ = false;
  std::mutex mu_;
  std::function<void()> changed_;
  std::vector<platform::Display> layout_;  // as the watcher last heard of it
};

}  // namespace kovra::platform_linux
