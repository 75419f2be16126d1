// The runtime's connections to the X display.

#include <cstdlib>

#include "kovra/base/lazy_library.hpp"

// Last: Xlib's macros must not reach the headers above.
#include "x11_display.hpp"
#include "x11_screen_size.hpp"

#include <X11/extensions/scrnsaver.h>

namespace kovra::tools_computer::x11 {

// Binds Xlib's functions at run time and answers single questions about the display: its size,
// whether key events can be faked, how long the user has been idle. Each question opens a
// Connection of its own, which takes the shared function table from loaded() and closes the
// display when it goes out of scope. A missing library, display or extension gives an empty or
// false answer, never an error.
LazyLibrary xlib_library("libX11.so.6");
LazyLibrary xtest_library("libXtst.so.6");

namespace {

int ignore_error(Display*, XErrorEvent*) { return 0; }
void ignore_lost_server(Display*, void*) {}

// The static is filled once, even with several threads calling at the same time, so the
// process-wide error handler is also set once, before any display is opened here.
const Xlib* loaded() {
  static const Xlib functions = [] {
    Xlib f;
    auto& l = xlib_library;
    bind_entry(f.open, l, "XOpenDisplay");
    bind_entry(f.close, l, "XCloseDisplay");
    bind_entry(f.root, l, "XDefaultRootWindow");
    bind_entry(f.intern, l, "XInternAtom");
    bind_entry(f.property, l, "XGetWindowProperty");
    bind_entry(f.free, l, "XFree");
    bind_entry(f.attributes, l, "XGetWindowAttributes");
    bind_entry(f.translate, l, "XTranslateCoordinates");
    bind_entry(f.keycode, l, "XKeysymToKeycode");
    bind_entry(f.sync, l, "XSync");
    bind_entry(f.on_error, l, "XSetErrorHandler");
    // Older libraries lack it; they keep their default of exiting on a lost server.
    bind_entry(f.on_io_exit, l, "XSetIOErrorExitHandler");
    bind_entry(f.fake_key, xtest_library, "XTestFakeKeyEvent");
    // A request about a window that has just gone fails with BadWindow; the answer is then none.
    if (f.on_error) f.on_error(ignore_error);
    return f;
  }();
  const Xlib& f = functions;
  // on_io_exit and fake_key are left out on purpose: connections work without them, and their
  // users test them before a call.
  const bool complete = f.open && f.close && f.root && f.intern && f.property && f.free && f.attributes &&
                        f.translate && f.keycode && f.sync && f.on_error;
  return complete ? &functions : nullptr;
}

}  // namespace

Connection::~Connection() {
  // An open display implies that x_ is set, since open() stores the table first.
  if (display_ != nullptr) x_->close(display_);
}

bool Connection::open() {
  // A failed attempt is remembered too: later calls return false without trying again.
  if (tried_) return display_ != nullptr;
  tried_ = true;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  x_ = loaded();
  if (x_ == nullptr) return false;
  // A null name makes Xlib read DISPLAY itself, the variable checked above.
  display_ = x_->open(nullptr);
  if (display_ != nullptr && x_->on_io_exit) x_->on_io_exit(display_, ignore_lost_server, nullptr);
  return display_ != nullptr;
}

}  // namespace kovra::tools_computer::x11

namespace kovra::tools_computer {

std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size() {
  x11::Connection x;
  if (!x.open()) return std::nullopt;
  XWindowAttributes root{};
  // Sizes below 1 are refused before the casts, which would turn -1 into 4294967295.
  if (x.x().attributes(x.display(), x.x().root(x.display()), &root) == 0 || root.width < 1 || root.height < 1) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<std::uint32_t>(root.width), static_cast<std::uint32_t>(root.height));
}

bool x11_input_available() {
  using Query = Bool (*)(Display*, int*, int*, int*, int*);
  // Looked up before connecting, so a missing library costs no trip to the server.
  static const auto query = x11::locked<Query>(x11::xtest_library, "XTestQueryExtension");
  if (!query) return false;
  x11::Connection x;
  if (!x.open()) return false;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // The call needs somewhere to put all four numbers, but only its yes or no is used.
  return query(x.display(), &event, &error, &major, &minor) != 0;
}

}  // namespace kovra::tools_computer

namespace kovra::tools_computer {
namespace {

LazyLibrary xss_library("libXss.so.1");

}  // namespace

std::optional<std::chrono::milliseconds> x11_idle_time() {
  using Query = Status (*)(Display*, Drawable, XScreenSaverInfo*);
  using Allocate = XScreenSaverInfo* (*)();
  static const auto query = x11::locked<Query>(xss_library, "XScreenSaverQueryInfo");
  static const auto allocate = x11::locked<Allocate>(xss_library, "XScreenSaverAllocInfo");
  if (!query || !allocate) return std::nullopt;
  x11::Connection x;
  if (!x.open()) return std::nullopt;
  XScreenSaverInfo* info = allocate();
  if (info == nullptr) return std::nullopt;
  std::optional<std::chrono::milliseconds> out;
  // The idle field counts milliseconds. A zero status leaves the answer empty, and the structure
  // is still freed below.
  if (query(x.display(), x.x().root(x.display()), info) != 0) out = std::chrono::milliseconds(info->idle);
  x.x().free(info);
  return out;
}

}  // namespace kovra::tools_computer
