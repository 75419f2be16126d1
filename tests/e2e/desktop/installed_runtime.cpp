#include "desktop/installed_runtime.hpp"

#include <cstdlib>

namespace kovra::e2e {

InstalledRuntime::InstalledRuntime() {
  namespace fs = std::filesystem;
  const fs::path contents = dir_.path() / "Kovra.app" / "Contents";
  const fs::path runtime = contents / "Resources" / "runtime";
  const fs::path helpers = contents / "Helpers" / "Kovra Capture.app" / "Contents" / "MacOS";
  fs::create_directories(runtime);
  fs::create_directories(helpers);
  program_ = runtime / "kovra-agent-runtime";
  // A hard link is a path of its own for /proc/self/exe; a copy where the folders do not share a
  // file system.
  std::error_code linked;
  fs::create_hard_link(KOVRA_RUNTIME_PROGRAM, program_, linked);
  if (linked) fs::copy_file(KOVRA_RUNTIME_PROGRAM, program_);
  fs::create_symlink(KOVRA_HELPER_PROGRAM, helpers / "kovra-macos-computer");
  data_ = dir_.path() / "data";
}

bool in_x_session() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' && std::getenv("KOVRA_X11_SESSION") != nullptr;
}

}  // namespace kovra::e2e
