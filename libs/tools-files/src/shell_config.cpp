// The shell worker configuration of a workspace.
//
// The owner's start time comes from /proc: the clock-tick start of /proc/<pid>/stat (field 22)
// added to the boot time of /proc/stat. A process id reused after the runtime died gets another
// start time, so the worker can tell its owner is gone.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <sys/stat.h>

#include "kovra/base/json_record.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/fd.hpp"
#include "kovra/tools_files/paths.hpp"
#include "kovra/tools_files/shell_config.hpp"

namespace kovra::tools_files {

namespace {

// Builds the configuration of a shell worker and converts it to and from JSON text. shell_config()
// identifies the working directory by the device and inode of its open handle, and the owning
// process by its id and start time. That start time combines two /proc files and the system's tick
// rate, and there is no partial answer if one of them is unavailable. The JSON field lists stand
// ahead of to_text() and read(), which work through them.
std::optional<std::uint64_t> boot_time_s() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t seconds = 0;
      if (in >> seconds) return seconds;
      return std::nullopt;
    }
    // Drops the rest of the line, so the next word read is again the first of a line and a value
    // is not taken for a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// The state letter and the start in clock ticks after boot; the command name (field 2) may hold
// spaces and parentheses, so the fields are counted after its last ')'.
struct StatLine {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

std::optional<StatLine> read_stat(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatLine out;
  std::string field;
  if (!(rest >> out.state)) return std::nullopt;
  // The state just read is field 3, so eighteen fields are skipped here and the next one is field
  // 22.
  for (int number = 4; number < 22; ++number) {  // fields 4..21
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> out.start_ticks)) return std::nullopt;
  return out;
}

std::map<std::string, std::string> desktop_environment() {
  std::map<std::string, std::string> out;
  for (std::string_view name : kDesktopVariables) {
    const std::string key(name);
    // An unset variable is left out, while one set to empty text is kept with its empty value.
    if (const char* value = std::getenv(key.c_str())) out.emplace(key, value);
  }
  return out;
}

}  // namespace

Result<std::uint64_t> process_start_us(std::int64_t pid) {
  if (pid <= 0) return message_error(text::kInvalidProcessId);
  auto stat = read_stat(pid);
  const auto boot = boot_time_s();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The test of ticks also keeps the divisions below from dividing by zero.
  if (!stat || !boot || ticks <= 0) return message_error(text::kProcessIdentityUnavailable);
  // An exited process that has not been reaped still has a readable stat line, so its start time
  // alone would make it look alive.
  if (stat->state == 'Z' || stat->state == 'X') return message_error(text::kProcessExited);
  const auto per_tick = static_cast<std::uint64_t>(ticks);
  // Whole seconds and leftover ticks are converted apart, which keeps the products small without
  // losing the fraction. At 100 ticks a second, 12345 ticks give 123,000,000 + 45 * 1,000,000 /
  // 100 = 123,450,000 microseconds after boot.
  return *boot * 1'000'000 + stat->start_ticks / per_tick * 1'000'000 +
         stat->start_ticks % per_tick * 1'000'000 / per_tick;
}

Result<WorkerConfig> Workspace::shell_config(std::string_view command, bool sandbox, bool network) const {
  KOVRA_TRY(struct stat st, status(working_handle.get()));
  WorkerConfig out;
  // Bytes that are not UTF-8 are replaced in this text, so device and inode, not the string, tell
  // exactly which directory is meant.
  out.root = paths::lossy(working_directory);
  out.device = static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  // A HOME that is unset or not UTF-8 is left out rather than altered.
  if (const char* home = std::getenv("HOME"); home != nullptr && unicode::is_valid_utf8(home)) out.home = home;
  out.owner_pid = static_cast<std::uint32_t>(::getpid());
  KOVRA_TRY(out.owner_start, process_start_us(::getpid()));
  out.command = std::string(command);
  out.sandbox = sandbox;
  out.network = network;
  // Desktop variables go only to a command that runs outside the sandbox.
  if (!sandbox) out.desktop_environment = desktop_environment();
  return out;
}

}  // namespace kovra::tools_files

namespace kovra::json {

template <>
struct Codec<tools_common::process::ReadOnlyResource> : Record<tools_common::process::ReadOnlyResource> {
  using T = tools_common::process::ReadOnlyResource;
  static constexpr std::string_view name = "ReadOnlyResource";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("device", &T::device), required("inode", &T::inode),
                           required("hash", &T::hash));
  }
};

// Writing and reading share this one list, so a renamed key changes both together. The
// specialization has to be declared before the first use that would instantiate it, which is why
// to_text() and read() follow in a reopened namespace.
template <>
struct Codec<tools_files::WorkerConfig> : Record<tools_files::WorkerConfig> {
  using T = tools_files::WorkerConfig;
  static constexpr std::string_view name = "WorkerConfig";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(defaulted("skill_resources", &T::skill_resources), required("root", &T::root),
                           required("device", &T::device), required("inode", &T::inode),
                           omit_absent("windows_directory", &T::windows_directory), required("command", &T::command),
                           required("sandbox", &T::sandbox), required("network", &T::network),
                           optional("home", &T::home), required("owner_pid", &T::owner_pid),
                           required("owner_start", &T::owner_start), required("lease_path", &T::lease_path),
                           required("lease_token", &T::lease_token),
                           defaulted("desktop_environment", &T::desktop_environment));
  }
};

}  // namespace kovra::json

namespace kovra::tools_files {

std::string WorkerConfig::to_text() const { return json::to_text(*this); }

Result<WorkerConfig> WorkerConfig::read(std::string_view text) { return json::read_text<WorkerConfig>(text); }

}  // namespace kovra::tools_files
