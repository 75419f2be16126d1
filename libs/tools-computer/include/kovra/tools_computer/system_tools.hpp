#pragma once
// The desktop's jobs left to programs of the system: opening a URL, file or application (`gio
// open`, `gtk-launch`) and reading or writing the clipboard (`xclip` on the CLIPBOARD selection).
// A tool runs with a cleared environment (an allow-list, the graphical session and the XDG
// folders), writes its output into memory files read after it exits (an opened application or a
// clipboard owner may keep inherited pipes open for as long as it lives), and gets 10 seconds.
// Only a tool still running is killed, with its process group; what it started stays.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_computer::system_tools {

inline constexpr std::chrono::milliseconds kToolLimit{10000};

struct Run {
  std::string program;  // absolute path
  std::vector<std::string> arguments;
  std::optional<std::string> input;
};

// The tool's environment, built from this process's.
std::vector<std::string> tool_environment();

// Standard output on a zero exit; otherwise a failure whose message is the trimmed standard error
// (or the system's text, or "{tool} did not finish within 10 seconds.").
Result<std::string> run_tool(const Run& run, async::CancellationToken cancel,
                             std::chrono::milliseconds limit = kToolLimit);

// A URL, an absolute or home-relative path, or an application named by its desktop entry id or
// its Name (ignoring case).
Result<void> open(std::string_view target, async::CancellationToken cancel);
// The desktop entry id of an application name; none when no entry bears it.
std::optional<std::string> application_entry(std::string_view name, const std::vector<std::string>& data_dirs);

Result<std::string> read_clipboard(async::CancellationToken cancel);
Result<void> write_clipboard(const std::string& text, async::CancellationToken cancel);
// Changes whenever another owner takes the clipboard: the owner's acquisition time.
std::optional<std::string> clipboard_owner_stamp(async::CancellationToken cancel);

}  // namespace kovra::tools_computer::system_tools
