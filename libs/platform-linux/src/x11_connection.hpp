#pragma once
// One Xlib connection, owned by one thread.

#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace kovra::platform_linux {

struct XDisplayCloser {
  void operator()(::Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using XConnection = std::unique_ptr<::Display, XDisplayCloser>;

// Opens the display the environment names; null when there is none.
XConnection open_display();

// An atom by name, made when missing.
Atom atom(::Display* d, const char* name);

}  // namespace kovra::platform_linux
