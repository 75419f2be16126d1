#pragma once
// On-screen windows from the window manager's EWMH properties, front to back, in the window
// server's dictionary shape. Without an EWMH window manager the list is empty and no window is
// frontmost.

#include "kovra/platform/geometry.hpp"
#include "kovra/platform/windows.hpp"
#include "x11_connection.hpp"

namespace kovra::platform_linux {

class X11Windows final : public platform::Windows {
 public:
  explicit X11Windows(::Display* d) : d_(d) {}
  std::optional<json::Array> window_list() override;
  std::optional<int> frontmost_pid() override;
  // Asks the window manager to make the client window of process `pid` with this frame the
  // active one, as a pager does, and waits a moment for it; whether it became active.
  bool activate(int pid, const platform::RectF& frame);

 private:
  ::Display* d_;
};

}  // namespace kovra::platform_linux
