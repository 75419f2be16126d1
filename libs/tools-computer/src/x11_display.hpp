#pragma once
// The runtime's own short-lived connections to the X display, for the desktop driver's few
// questions and the modifier keys it holds: Xlib and XTest are opened on first use, and a
// connection lives only as long as one step or batch. A window can vanish between two requests
// and the X server can go away: neither may end the runtime, which Xlib's default handlers would
// do, so errors are ignored and a lost server reads as no answer.
//
// Sources that include this header include Xlib's: they stay out of unity batches, whose other
// sources its macros (None, Status, Bool, ...) would reach.

#include <X11/Xlib.h>

namespace kovra::tools_computer::x11 {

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
  KeyCode (*keycode)(Display*, KeySym) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  XErrorHandler (*on_error)(XErrorHandler) = nullptr;
  void (*on_io_exit)(Display*, XIOErrorExitHandler, void*) = nullptr;
  // XTest's key event; null when the extension's library is missing.
  int (*fake_key)(Display*, unsigned int, Bool, unsigned long) = nullptr;
};

// The display named by DISPLAY, opened on first use; none without a display or the library.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when there is no display to talk to.
  bool open();
  const Xlib& x() const { return *x_; }
  Display* display() const { return display_; }

 private:
  const Xlib* x_ = nullptr;
  Display* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace kovra::tools_computer::x11
