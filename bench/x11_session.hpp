// The desktop benchmarks need an X display. Started outside an X session, such a program runs
// itself again inside one of its own (scripts/x11-session: Xvfb at 1920x1080, a session bus, a
// window manager) when an X server can be started; otherwise it goes on and reports why it
// measures nothing.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kovra::bench {

inline void run_inside_x_session(int argc, char** argv) {
  if (std::getenv("KOVRA_X11_SESSION") != nullptr) return;
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access(KOVRA_X11_SESSION_SCRIPT, X_OK) != 0) return;
  std::vector<char*> args{const_cast<char*>(KOVRA_X11_SESSION_SCRIPT)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(KOVRA_X11_SESSION_SCRIPT, args.data());
}

}  // namespace kovra::bench
