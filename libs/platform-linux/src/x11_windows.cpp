// EWMH window list.

#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>
#include <string>
#include <vector>

namespace kovra::platform_linux {
namespace {

// A window property as a list of 32-bit items (longs, as Xlib returns them).
std::optional<std::vector<unsigned long>> cardinal_list(::Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::vector<unsigned long> out;
  if (format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  XFree(data);
  if (format != 32) return std::nullopt;
  return out;
}

std::string utf8_property(::Display* d, Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1024, False, atom(d, "UTF8_STRING"), &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string out(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return out;
}

std::string process_name(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::optional<json::Array> X11Windows::window_list() {
  if (d_ == nullptr) return std::nullopt;
  const Window root = DefaultRootWindow(d_);
  auto stacking = cardinal_list(d_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) return json::Array{};
  json::Array out;
  for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
    const Window w = *it;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d_, w, &attributes) || attributes.map_state != IsViewable) continue;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, root, 0, 0, &x, &y, &child);
    // Accessibility frames include the window manager's border and title bar: report the same.
    int width = attributes.width;
    int height = attributes.height;
    if (auto extents = cardinal_list(d_, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
      const auto left = static_cast<int>((*extents)[0]);
      const auto right = static_cast<int>((*extents)[1]);
      const auto top = static_cast<int>((*extents)[2]);
      const auto bottom = static_cast<int>((*extents)[3]);
      x -= left;
      y -= top;
      width += left + right;
      height += top + bottom;
    }
    json::Object entry{{"kCGWindowNumber", static_cast<std::int64_t>(w & 0x7fffffff)},
                       {"kCGWindowLayer", 0},
                       {"kCGWindowSharingState", 1},
                       {"kCGWindowIsOnscreen", true},
                       {"kCGWindowAlpha", 1.0},
                       {"kCGWindowName", utf8_property(d_, w, "_NET_WM_NAME")},
                       {"kCGWindowBounds",
                        json::Object{{"X", x}, {"Y", y}, {"Width", width}, {"Height", height}}}};
    if (auto pid = cardinal_list(d_, w, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty()) {
      entry["kCGWindowOwnerPID"] = static_cast<std::int64_t>((*pid)[0]);
      entry["kCGWindowOwnerName"] = process_name((*pid)[0]);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<int> X11Windows::frontmost_pid() {
  if (d_ == nullptr) return std::nullopt;
  auto active = cardinal_list(d_, DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  auto pid = cardinal_list(d_, (*active)[0], "_NET_WM_PID", XA_CARDINAL);
  if (!pid || pid->empty() || (*pid)[0] == 0) return std::nullopt;
  return static_cast<int>((*pid)[0]);
}

}  // namespace kovra::platform_linux
