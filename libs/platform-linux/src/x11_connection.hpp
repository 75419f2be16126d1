#pragma once
// One Xlib connection, owned by one thread, and the way every X call of the back end is made.

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kovra/platform/x11_calls.hpp"

namespace kovra::platform_linux {

// Calls an entry point of Xlib, an extension or xkbcommon's X part under the process's lock of X
// calls (kovra/platform/x11_calls.hpp), for the call alone: the main thread and every capture
// stream's thread talk to X at once, each on connections of its own. Xlib's macros only read a
// display's own fields and need no lock.
template <class F, class... A>
decltype(auto) x11_call(F&& f, A&&... args) {
  std::lock_guard held(platform::x11_calls_lock());
  return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
}

struct XDisplayCloser {
  void operator()(::Display* d) const {
    if (d != nullptr) x11_call(XCloseDisplay, d);
  }
};
using XConnection = std::unique_ptr<::Display, XDisplayCloser>;

// Opens the display the environment names; null when there is none.
XConnection open_display();

// An atom by name, made when missing.
Atom atom(::Display* d, const char* name);

}  // namespace kovra::platform_linux
