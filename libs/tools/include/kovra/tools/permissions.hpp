#pragma once
// What a task grant permits, as the package set reads it: the mode, the desktop, the granted
// folder and attachments, and whether the shell may be used.

#include <optional>
#include <string>
#include <vector>

#include "kovra/tools/catalogue.hpp"
#include "kovra/tools_files/attachment.hpp"

namespace kovra::tools {

struct Permissions {
  registry::Mode mode = registry::Mode::read_only;  // read_only < supervised < scoped < full_access
  bool desktop = false;
  std::optional<std::string> workspace;  // the granted folder
  std::optional<std::string> working_directory;
  std::vector<tools_files::Attachment> attachments;
  bool shell_disabled = true;
};

}  // namespace kovra::tools
