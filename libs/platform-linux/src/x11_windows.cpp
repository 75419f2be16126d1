// EWMH window list.

#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace kovra::platform_linux {
namespace {

// How long an activation is waited for: a window manager takes a few milliseconds.
constexpr int kActivationChecks = 25;
constexpr auto kActivationPoll = std::chrono::milliseconds(10);

// A window property as a list of 32-bit items (longs, as Xlib returns them).
std::optional<std::vector<unsigned long>> cardinal_list(::Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (x11_call(XGetWindowProperty, d, w, atom(d, name), 0, 4096, False, type, &actual, &format, &count, &after,
               &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::vector<unsigned long> out;
  if (format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  x11_call(XFree, data);
  if (format != 32) return std::nullopt;
  return out;
}

std::string utf8_property(::Display* d, Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (x11_call(XGetWindowProperty, d, w, atom(d, name), 0, 1024, False, atom(d, "UTF8_STRING"), &actual, &format,
               &count, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string out(reinterpret_cast<const char*>(data), count);
  x11_call(XFree, data);
  return out;
}

// A viewable client window's frame on the root, grown by the window manager's border and title
// bar as accessibility frames include them; none when it is not shown.
std::optional<platform::RectF> client_frame(::Display* d, Window w) {
  XWindowAttributes attributes{};
  if (!x11_call(XGetWindowAttributes, d, w, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  x11_call(XTranslateCoordinates, d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  int width = attributes.width;
  int height = attributes.height;
  if (auto extents = cardinal_list(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL); extents && extents->size() == 4) {
    const auto left = static_cast<int>((*extents)[0]);
    const auto right = static_cast<int>((*extents)[1]);
    const auto top = static_cast<int>((*extents)[2]);
    const auto bottom = static_cast<int>((*extents)[3]);
    x -= left;
    y -= top;
    width += left + right;
    height += top + bottom;
  }
  return platform::RectF{double(x), double(y), double(width), double(height)};
}

std::optional<Window> active_window(::Display* d) {
  auto active = cardinal_list(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  return static_cast<Window>((*active)[0]);
}

std::optional<int> window_pid(::Display* d, Window w) {
  auto pid = cardinal_list(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || pid->empty() || (*pid)[0] == 0) return std::nullopt;
  return static_cast<int>((*pid)[0]);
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
    const auto frame = client_frame(d_, w);
    if (!frame) continue;
    const auto x = static_cast<std::int64_t>(frame->x);
    const auto y = static_cast<std::int64_t>(frame->y);
    const auto width = static_cast<std::int64_t>(frame->width);
    const auto height = static_cast<std::int64_t>(frame->height);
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
  const auto active = active_window(d_);
  if (!active) return std::nullopt;
  return window_pid(d_, *active);
}

bool X11Windows::activate(int pid, const platform::RectF& frame) {
  if (d_ == nullptr) return false;
  const Window root = DefaultRootWindow(d_);
  auto stacking = cardinal_list(d_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!stacking) return false;
  std::optional<Window> target;
  for (const auto w : *stacking) {
    if (window_pid(d_, w) == pid && client_frame(d_, w) == frame) target = w;
  }
  if (!target) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *target;
  event.xclient.message_type = atom(d_, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager, which window managers obey
  event.xclient.data.l[1] = CurrentTime;
  x11_call(XSendEvent, d_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  x11_call(XSync, d_, False);
  for (int check = 0; check < kActivationChecks; ++check) {
    if (active_window(d_) == target) return true;
    std::this_thread::sleep_for(kActivationPoll);
  }
  return active_window(d_) == target;
}

}  // namespace kovra::platform_linux
