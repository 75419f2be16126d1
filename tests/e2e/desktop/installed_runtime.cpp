#include "desktop/installed_runtime.hpp"

#include <cstdlib>

namespace kovra::e2e {

std::filesystem::path installed_tree() { return KOVRA_INSTALLED; }

InstalledRuntime::InstalledRuntime()
    : program_(installed_tree() / "Contents" / "Resources" / "runtime" / "kovra-agent-runtime"),
      data_(dir_.path() / "data") {
  // The runtimes these tests start walk a window to its end, however busy the machine: a step the
  // model's script aims at a control deep in the fixture's window (a grid button, the File menu)
  // then finds it, which the walk's 900 ms decides otherwise. The test build reads it.
  ::setenv("KOVRA_TEST_DESKTOP_WALK_MS", "60000", 0);
}

bool in_x_session() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && std::getenv("KOVRA_X11_SESSION") != nullptr;
}

}  // namespace kovra::e2e
