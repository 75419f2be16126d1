// Xlib connections.

#include "x11_connection.hpp"

namespace kovra::platform_linux {

// Both functions go through x11_call, so opening and interning also take the process-wide lock.
XConnection open_display() { return XConnection(x11_call(XOpenDisplay, nullptr)); }

Atom atom(::Display* d, const char* name) { return x11_call(XInternAtom, d, name, False); }

}  // namespace kovra::platform_linux
