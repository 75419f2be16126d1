// The applications on an X screen from the window manager's EWMH properties: the active window
// (_NET_ACTIVE_WINDOW), the client windows front to back (_NET_CLIENT_LIST_STACKING) with their
// frames, and each window's process (_NET_WM_PID). Xlib is loaded on first use, as the runtime
// does for its display check, and a connection lives only as long as the queries of one step or
// batch. A window can vanish between two requests, and the X server can go away: neither may end
// the runtime, which Xlib's default handlers would do.

#include <cstdlib>
#include <vector>

#include "kovra/base/lazy_library.hpp"
#include "kovra/tools_computer/desktop_apps.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kovra::tools_computer {
namespace {

LazyLibrary xlib("libX11.so.6");

struct Xlib {
  Display* (*open)(const char*) = nullptr;
  int (*close)(Display*) = nullptr;
  ::Window (*root)(Display*) = nullptr;
  Atom (*intern)(Display*, const char*, Bool) = nullptr;
  int (*property)(Display*, ::Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                  unsigned char**) = nullptr;
  int (*free)(void*) = nullptr;
  Status (*attributes)(Display*, ::Window, XWindowAttributes*) = nullptr;
  Bool (*translate)(Display*, ::Window, ::Window, int, int, int*, int*, ::Window*) = nullptr;
  XErrorHandler (*on_error)(XErrorHandler) = nullptr;
  void (*on_io_exit)(Display*, XIOErrorExitHandler, void*) = nullptr;

  bool complete() const {
    return open && close && root && intern && property && free && attributes && translate && on_error;
  }
};

int ignore_error(Display*, XErrorEvent*) { return 0; }
void ignore_lost_server(Display*, void*) {}

const Xlib* loaded() {
  static const Xlib functions = [] {
    Xlib f;
    f.open = xlib.entry<decltype(f.open)>("XOpenDisplay");
    f.close = xlib.entry<decltype(f.close)>("XCloseDisplay");
    f.root = xlib.entry<decltype(f.root)>("XDefaultRootWindow");
    f.intern = xlib.entry<decltype(f.intern)>("XInternAtom");
    f.property = xlib.entry<decltype(f.property)>("XGetWindowProperty");
    f.free = xlib.entry<decltype(f.free)>("XFree");
    f.attributes = xlib.entry<decltype(f.attributes)>("XGetWindowAttributes");
    f.translate = xlib.entry<decltype(f.translate)>("XTranslateCoordinates");
    f.on_error = xlib.entry<decltype(f.on_error)>("XSetErrorHandler");
    // Older libraries lack it; they keep their default of exiting on a lost server.
    f.on_io_exit = xlib.entry<decltype(f.on_io_exit)>("XSetIOErrorExitHandler");
    // A request about a window that has just gone fails with BadWindow; the answer is then none.
    if (f.complete()) f.on_error(ignore_error);
    return f;
  }();
  return functions.complete() ? &functions : nullptr;
}

struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class X11ScreenApps final : public ScreenApps {
 public:
  ~X11ScreenApps() override {
    if (display_ != nullptr) x_->close(display_);
  }

  std::optional<int> frontmost_pid() override {
    if (!connected()) return std::nullopt;
    const auto active = cardinals(x_->root(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active.front() == 0) return std::nullopt;
    return pid_of(active.front());
  }

  std::optional<int> owner_at(double x, double y) override {
    if (!connected()) return std::nullopt;
    const auto stacking = cardinals(x_->root(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // Bottom to top in the list; the topmost window that holds the point owns it.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const auto frame = frame_of(*it);
      if (!frame) continue;
      const bool inside = x >= frame->x && x < frame->x + frame->width && y >= frame->y && y < frame->y + frame->height;
      if (inside) return pid_of(*it);
    }
    return std::nullopt;
  }

 private:
  bool connected() {
    if (tried_) return display_ != nullptr;
    tried_ = true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    x_ = loaded();
    if (x_ == nullptr) return false;
    display_ = x_->open(nullptr);
    if (display_ != nullptr && x_->on_io_exit != nullptr) x_->on_io_exit(display_, ignore_lost_server, nullptr);
    return display_ != nullptr;
  }

  // A property of 32-bit items; empty when absent or of another form.
  std::vector<unsigned long> cardinals(::Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom property = x_->intern(display_, name, False);
    if (x_->property(display_, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        data == nullptr) {
      return {};
    }
    std::vector<unsigned long> out;
    // Xlib hands 32-bit items over as longs.
    if (format == 32 && actual == type) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    x_->free(data);
    return out;
  }

  std::optional<int> pid_of(unsigned long window) {
    const auto pid = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid.front() == 0 || pid.front() > 0x7fffffffUL) return std::nullopt;
    return static_cast<int>(pid.front());
  }

  // The window on screen with the window manager's border and title bar, which belong to it too;
  // none when it is not shown.
  std::optional<Frame> frame_of(unsigned long window) {
    XWindowAttributes attributes{};
    if (x_->attributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return std::nullopt;
    Frame frame{0, 0, attributes.width, attributes.height};
    ::Window child = 0;
    if (!x_->translate(display_, window, x_->root(display_), 0, 0, &frame.x, &frame.y, &child)) return std::nullopt;
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() == 4) {
      const auto left = static_cast<int>(extents[0]);
      const auto right = static_cast<int>(extents[1]);
      const auto top = static_cast<int>(extents[2]);
      const auto bottom = static_cast<int>(extents[3]);
      frame = {frame.x - left, frame.y - top, frame.width + left + right, frame.height + top + bottom};
    }
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    return frame;
  }

  const Xlib* x_ = nullptr;
  Display* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace

std::unique_ptr<ScreenApps> x11_screen_apps() { return std::make_unique<X11ScreenApps>(); }

}  // namespace kovra::tools_computer
