#pragma once
// The Linux back end of the platform layer, on an X11 session: RandR monitors as displays, XShm
// capture paced by XDamage, EWMH windows, a GTK 3 consent dialog and the GLib main loop. Xlib
// connections and GTK are each used from one thread only.

#include <memory>

#include "kovra/platform/platform.hpp"

namespace kovra::platform_linux {

class LinuxPlatform {
 public:
  // Opens the display named by the environment; without one (or in a Wayland-only session) the
  // platform reports no display server and offers no display. `program_name` is what the
  // accessibility bus and the window manager call this process.
  explicit LinuxPlatform(const char* program_name);
  ~LinuxPlatform();
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  platform::Platform platform();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What this back end can do, for the capability record.
platform::Capabilities linux_capabilities(bool display_open);

}  // namespace kovra::platform_linux
