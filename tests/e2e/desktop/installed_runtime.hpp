#pragma once
// The runtime as installed: the program in `Contents/Resources/runtime/` and the capture helper in
// `Contents/Helpers/Kovra Capture.app/Contents/MacOS/`, the only place the runtime looks for it.
// The runtime is hard-linked or copied (it finds itself through /proc/self/exe, which resolves
// symbolic links); the helper is a symbolic link, so that it still finds its consent dialog
// beside its real path.

#include <filesystem>

#include "e2e/runtime_process.hpp"

namespace kovra::e2e {

class InstalledRuntime {
 public:
  InstalledRuntime();
  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& data_dir() const { return data_; }

 private:
  TempDir dir_;
  std::filesystem::path program_;
  std::filesystem::path data_;
};

// True inside an X session (the tests skip outside one).
bool in_x_session();

}  // namespace kovra::e2e
