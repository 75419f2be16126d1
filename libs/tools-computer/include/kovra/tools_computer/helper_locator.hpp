#pragma once
// Where the capture helper lives and what it is started with. The runtime sits in
// `Contents/Resources/runtime/` of the installed tree and the helper in
// `Contents/Helpers/Kovra Capture.app/Contents/MacOS/`; there is no other place to look.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra::tools_computer {

// The helper's path for a runtime at `executable`, when it is a regular file there.
std::optional<std::filesystem::path> helper_for(const std::filesystem::path& executable);
// The same for this process.
std::optional<std::filesystem::path> helper_path();

// The helper's whole environment: the graphical-session variables that are set (an X11 client
// cannot reach the display without them) and a sanitized build's settings, nothing else.
std::vector<std::string> helper_environment();

// Whether this process can reach a graphical session.
bool display_available();

// Whether this machine has a desktop to lend: the helper is installed and an X display with XTest
// answers. Without one the capture helper counts as absent, so no desktop tool is offered. Opens
// a connection to the display when DISPLAY names one.
bool desktop_reachable();

}  // namespace kovra::tools_computer
