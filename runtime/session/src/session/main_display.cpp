// The main display check on X11, through Xlib and RandR opened on first use.

#include "kovra/runtime/session/main_display.hpp"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "kovra/base/lazy_library.hpp"

namespace kovra::runtime::session {
namespace {

LazyLibrary xlib("libX11.so.6");
LazyLibrary xrandr("libXrandr.so.2");

using OpenDisplay = Display* (*)(const char*);
using CloseDisplay = int (*)(Display*);
using RootWindow = Window (*)(Display*);
using GetMonitors = XRRMonitorInfo* (*)(Display*, Window, Bool, int*);
using FreeMonitors = void (*)(XRRMonitorInfo*);

bool monitor_at_origin(Display* display) {
  auto root = xlib.entry<RootWindow>("XDefaultRootWindow");
  auto get = xrandr.entry<GetMonitors>("XRRGetMonitors");
  auto release = xrandr.entry<FreeMonitors>("XRRFreeMonitors");
  if (root == nullptr || get == nullptr || release == nullptr) return false;
  int count = 0;
  XRRMonitorInfo* monitors = get(display, root(display), True, &count);
  if (monitors == nullptr) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = monitors[i].x == 0 && monitors[i].y == 0;
  release(monitors);
  return found;
}

}  // namespace

bool main_display_present() {
  // Without a display name Xlib has nothing to open; asking would only cost the library load.
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  auto open = xlib.entry<OpenDisplay>("XOpenDisplay");
  auto close = xlib.entry<CloseDisplay>("XCloseDisplay");
  if (open == nullptr || close == nullptr) return false;
  Display* display = open(nullptr);
  if (display == nullptr) return false;
  const bool present = monitor_at_origin(display);
  close(display);
  return present;
}

}  // namespace kovra::runtime::session
