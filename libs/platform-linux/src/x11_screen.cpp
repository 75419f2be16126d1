// RandR monitors as displays.

#include "x11_screen.hpp"

#include <X11/extensions/Xrandr.h>

namespace kovra::platform_linux {

X11Screen::X11Screen(::Display* d) : d_(d) {
  int error_base = 0;
  randr_ = d_ != nullptr && x11_call(XRRQueryExtension, d_, &randr_event_base_, &error_base);
}

std::vector<platform::Display> X11Screen::active_displays() {
  std::vector<platform::Display> out;
  if (!randr_) return out;
  int count = 0;
  XRRMonitorInfo* monitors = x11_call(XRRGetMonitors, d_, DefaultRootWindow(d_), True, &count);
  if (monitors == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    char* name = x11_call(XGetAtomName, d_, m.name);
    platform::Display display;
    display.id = static_cast<std::uint32_t>(m.name);
    display.uuid = name != nullptr ? std::string("x11-monitor:") + name : std::string();
    display.bounds = platform::RectF{double(m.x), double(m.y), double(m.width), double(m.height)};
    display.point_pixel_scale = 1;
    if (name != nullptr) x11_call(XFree, name);
    if (m.primary) out.insert(out.begin(), std::move(display));
    else out.push_back(std::move(display));
  }
  x11_call(XRRFreeMonitors, monitors);
  return out;
}

std::optional<std::uint32_t> X11Screen::main_display() {
  auto displays = active_displays();
  if (displays.empty()) return std::nullopt;
  return displays.front().id;
}

bool X11Screen::monitor(std::function<void()> changed) {
  if (!randr_) return false;
  {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
  }
  layout_ = active_displays();
  x11_call(XRRSelectInput, d_, DefaultRootWindow(d_),
           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  x11_call(XFlush, d_);
  return true;
}

void X11Screen::stop_monitoring() {
  std::lock_guard lock(mu_);
  changed_ = nullptr;
  if (randr_) x11_call(XRRSelectInput, d_, DefaultRootWindow(d_), 0);
}

bool X11Screen::handle_event(const XEvent& event) {
  if (!randr_) return false;
  const bool change =
      event.type == randr_event_base_ + RRScreenChangeNotify || event.type == randr_event_base_ + RRNotify;
  if (!change) return false;
  x11_call(XRRUpdateConfiguration, const_cast<XEvent*>(&event));
  auto now = active_displays();
  if (now == layout_) return true;
  layout_ = std::move(now);
  std::function<void()> changed;
  {
    std::lock_guard lock(mu_);
    changed = changed_;
  }
  if (changed) changed();
  return true;
}

}  // namespace kovra::platform_linux
