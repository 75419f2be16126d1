#pragma once
// The runtime's own short-lived connections to the X display, for the desktop driver's few
// questions and the modifier keys it holds: Xlib and XTest are opened on first use, and a
// connection lives only as long as one step or batch. A window can vanish between two requests
// and the X server can go away: neither may end the runtime, which Xlib's default handlers would
// do, so errors are ignored and a lost server reads as no answer.
//
// Every call goes through `Locked`, which holds the process's one lock of X calls
// (kovra/platform/x11_calls.hpp) for the call's duration, never longer: a connection outlives a
// thread's turn in a batch. The runtime asks from its blocking pool and its task threads alike,
// and the extension libraries' shared lists of displays do not survive two of them at once. The
// capture helper's X back end makes its own calls the same way, under the same lock.
//
// Sources that include this header include Xlib's: they stay out of unity batches, whose other
// sources its macros (None, Status, Bool, ...) would reach.

#include <X11/Xlib.h>

#include <mutex>

#include "kovra/base/lazy_library.hpp"
#include "kovra/platform/x11_calls.hpp"

namespace kovra::tools_computer::x11 {

// An entry point of Xlib or an extension, called under the process's X lock; null when its
// library or name is missing.
template <class F>
struct Locked;
template <class R, class... A>
struct Locked<R (*)(A...)> {
  R (*function)(A...) = nullptr;

  R operator()(A... args) const {
    std::lock_guard held(platform::x11_calls_lock());
    return function(args...);
  }
  explicit operator bool() const { return function != nullptr; }
};

// `name` of `library`, to be called under the lock.
template <class F>
Locked<F> locked(LazyLibrary& library, const char* name) {
  return Locked<F>{library.entry<F>(name)};
}
template <class F>
void bind_entry(Locked<F>& slot, LazyLibrary& library, const char* name) {
  slot.function = library.entry<F>(name);
}

struct Xlib {
  Locked<Display* (*)(const char*)> open;
  Locked<int (*)(Display*)> close;
  Locked<::Window (*)(Display*)> root;
  Locked<Atom (*)(Display*, const char*, Bool)> intern;
  Locked<int (*)(Display*, ::Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                 unsigned char**)>
      property;
  Locked<int (*)(void*)> free;
  Locked<Status (*)(Display*, ::Window, XWindowAttributes*)> attributes;
  Locked<Bool (*)(Display*, ::Window, ::Window, int, int, int*, int*, ::Window*)> translate;
  Locked<KeyCode (*)(Display*, KeySym)> keycode;
  Locked<int (*)(Display*, Bool)> sync;
  Locked<XErrorHandler (*)(XErrorHandler)> on_error;
  Locked<void (*)(Display*, XIOErrorExitHandler, void*)> on_io_exit;
  // XTest's key event; null when the extension's library is missing.
  Locked<int (*)(Display*, unsigned int, Bool, unsigned long)> fake_key;
};

// The libraries every connection's calls come from, opened on first use.
extern LazyLibrary xlib_library;
extern LazyLibrary xtest_library;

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
