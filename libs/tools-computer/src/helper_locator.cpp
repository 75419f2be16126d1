// Locating the capture helper.

#include "kovra/tools_computer/helper_locator.hpp"

#include "kovra/tools_common/process.hpp"
#include "x11_screen_size.hpp"

namespace kovra::tools_computer {

std::optional<std::filesystem::path> helper_for(const std::filesystem::path& executable) {
  const auto runtime = executable.parent_path();
  const auto resources = runtime.parent_path();
  const auto contents = resources.parent_path();
  if (runtime.filename() != "runtime" || resources.filename() != "Resources" || contents.filename() != "Contents") {
    return std::nullopt;
  }
  auto helper = contents / "Helpers" / "Kovra Capture.app" / "Contents" / "MacOS" / "kovra-macos-computer";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(helper, ec)) return std::nullopt;
  return helper;
}

std::optional<std::filesystem::path> helper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return helper_for(self);
}

std::vector<std::string> helper_environment() {
  std::vector<std::string> out;
  for (const auto& [name, value] : tools_common::process::desktop_environment()) out.push_back(name + "=" + value);
  // A sanitized build's own settings reach the helper and its consent dialog: without them their
  // leak reports at exit turn a good answer into a failed one. Other builds never read them.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (auto value = tools_common::process::environment_variable(name)) out.push_back(std::string(name) + "=" + *value);
  }
  return out;
}

bool display_available() {
  const auto display = tools_common::process::environment_variable("DISPLAY");
  return display && !display->empty();
}

bool desktop_reachable() { return helper_path().has_value() && x11_input_available(); }

}  // namespace kovra::tools_computer
