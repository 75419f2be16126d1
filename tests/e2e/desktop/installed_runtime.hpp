#pragma once
// The runtime as the build installed it (`cmake --install` into a folder of the build tree): the
// program in `Contents/Resources/runtime/`, the capture helper in its place under
// `Contents/Helpers/`, the only place the runtime looks for it. Each one gets a data folder of its
// own; the installed tree is shared and never changed.

#include <filesystem>

#include "e2e/runtime_process.hpp"

namespace kovra::e2e {

// The installed tree's own folder (the prefix it was installed to).
std::filesystem::path installed_tree();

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
