#include "desktop/installed_runtime.hpp"

#include <cstdlib>

namespace kovra::e2e {

std::filesystem::path installed_tree() { return KOVRA_INSTALLED; }

InstalledRuntime::InstalledRuntime()
    : program_(installed_tree() / "Contents" / "Resources" / "runtime" / "kovra-agent-runtime"),
      data_(dir_.path() / "data") {}

bool in_x_session() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && std::getenv("KOVRA_X11_SESSION") != nullptr;
}

}  // namespace kovra::e2e
