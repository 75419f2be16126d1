// The main of the devices and desktop benchmarks, which need an X display. Started outside an X
// session, the program runs itself again inside one of its own (scripts/x11-session: Xvfb at
// 1920x1080, a session bus, a window manager) when an X server can be started; otherwise it goes
// on, and the benchmarks that need a display report why they measure nothing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

void run_inside_x_session(int argc, char** argv) {
  if (std::getenv("KOVRA_X11_SESSION") != nullptr) return;
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access(KOVRA_X11_SESSION_SCRIPT, X_OK) != 0) return;
  std::vector<char*> args{const_cast<char*>(KOVRA_X11_SESSION_SCRIPT)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(KOVRA_X11_SESSION_SCRIPT, args.data());
}

}  // namespace

int main(int argc, char** argv) {
  run_inside_x_session(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
