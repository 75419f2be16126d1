#pragma once
// What a shell worker needs to run one command in a workspace: the working folder (path and
// identity), the owner process that the worker watches so it never outlives the runtime, and the
// desktop variables a command may need to open windows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kInvalidProcessId = "Invalid process ID";
inline constexpr std::string_view kProcessIdentityUnavailable = "Process identity unavailable";
inline constexpr std::string_view kProcessExited = "Process exited";
}  // namespace text

// The largest configuration text a worker reads.
inline constexpr std::size_t kMaxWorkerConfigBytes = 39999;

// The record handed to a shell worker, members in their written order. Sent as one compact JSON
// argument; the worker reads it strictly.
struct WorkerConfig {
  std::vector<tools_common::process::ReadOnlyResource> skill_resources;
  std::string root;  // text; ill-formed UTF-8 shown as U+FFFD
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<json::Value> windows_directory;  // carried through, never used
  std::string command;
  bool sandbox = false;
  bool network = false;
  std::optional<std::string> home;
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_start = 0;  // microseconds since the epoch
  std::string lease_path;         // filled when the process starts
  std::string lease_token;
  std::map<std::string, std::string> desktop_environment;

  // Compact JSON in declaration order; `home` null when absent, `windows_directory` only when present.
  std::string to_text() const;
  // One object (or the array form) and nothing but white space after it; unknown or repeated
  // members, missing required ones and out-of-range numbers are refused.
  static Result<WorkerConfig> read(std::string_view text);

  bool operator==(const WorkerConfig&) const = default;
};

// The variables of the desktop session passed to a command that is not sandboxed.
inline constexpr std::string_view kDesktopVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_CURRENT_DESKTOP"};

// The start time of a live process in microseconds since the epoch; a process id of 0 or below,
// an unreadable record and a zombie fail with their sentences.
Result<std::uint64_t> process_start_us(std::int64_t pid);

}  // namespace kovra::tools_files
