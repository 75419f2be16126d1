// The main display check on X11, through RandR opened on first use.

#include "kovra/tools_computer/main_display.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/extensions/Xrandr.h>

#include "x11_display.hpp"

namespace kovra::tools_computer {
namespace {

LazyLibrary xrandr_library("libXrandr.so.2");

bool monitor_at_origin(const x11::Connection& x) {
  using GetMonitors = XRRMonitorInfo* (*)(Display*, ::Window, Bool, int*);
  using FreeMonitors = void (*)(XRRMonitorInfo*);
  static const auto get = x11::locked<GetMonitors>(xrandr_library, "XRRGetMonitors");
  static const auto release = x11::locked<FreeMonitors>(xrandr_library, "XRRFreeMonitors");
  if (!get || !release) return false;
  int count = 0;
  XRRMonitorInfo* monitors = get(x.display(), x.x().root(x.display()), True, &count);
  if (monitors == nullptr) return false;
  bool found = false;
  for (int i = 0; i < count && !found; ++i) found = monitors[i].x == 0 && monitors[i].y == 0;
  release(monitors);
  return found;
}

}  // namespace

bool main_display_present() {
  x11::Connection x;
  return x.open() && monitor_at_origin(x);
}

}  // namespace kovra::tools_computer
