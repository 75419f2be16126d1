// Running the system's tools for open, copy and paste.

#include "kovra/tools_computer/system_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kovra/base/fd.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_common/process.hpp"

namespace kovra::tools_computer::system_tools {
namespace {

// Runs desktop programs as child processes and turns their exit into a result. Each action ends in
// run_tool, which starts the program with an environment built from scratch, feeds it optional
// input, waits until a deadline or a cancellation, and returns its standard output or an error
// made from its standard error. Opening a target sorts it first into URL, path or application
// name, the last looked up among the desktop entries. The clipboard functions differ only in the
// arguments they pass and in how they read the answer.
constexpr std::string_view kToolCode = "system_tool";

// "  a b\n" has first = 2 and last = 4, so 3 characters are kept: "a b". Text of blanks alone
// gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The child wrote through the same open file, so the offset stands at the end of its output and
// has to go back to the start before reading. Bytes that are not valid UTF-8 are decoded and
// encoded again one character at a time, so callers get valid text.
std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  if (unicode::is_valid_utf8(out)) return out;
  std::string repaired;
  for (std::size_t i = 0; i < out.size();) unicode::append(repaired, unicode::next(out, i));
  return repaired;
}

// Waits for the child, at most until `deadline`, giving up early when `cancel` fires (looked at
// every 100 ms).
bool wait_exit(int pidfd, std::chrono::steady_clock::time_point deadline, const async::CancellationToken& cancel) {
  constexpr auto kCancelLook = std::chrono::milliseconds(100);
  while (!cancel.is_cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Each wait is cut at the deadline: with 30 ms left it lasts 30 ms, not 100.
    if (programs::ended_by(pidfd, std::min(deadline, now + kCancelLook))) return true;
  }
  return false;
}

std::string tool_name(const std::string& program) { return std::filesystem::path(program).filename().string(); }

}  // namespace

std::vector<std::string> tool_environment() {
  std::vector<std::string> out;
  out.push_back("PATH=" + tools_common::process::child_path());
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
                           "XDG_CONFIG_HOME"}) {
    // A variable that is not set is left out, not passed on empty, so the tool applies its own
    // default.
    if (auto value = tools_common::process::environment_variable(name)) out.push_back(std::string(name) + "=" + *value);
  }
  for (const auto& [name, value] : tools_common::process::desktop_environment()) out.push_back(name + "=" + value);
  // Asks the tools for English messages and UTF-8 text whatever locale this program runs under.
  out.emplace_back("LC_ALL=en_US.UTF-8");
  return out;
}

Result<std::string> run_tool(const Run& run, async::CancellationToken cancel, std::chrono::milliseconds limit) {
  // Memory files, not pipes: a tool with much to say cannot block on a full pipe while this
  // function only waits for its exit, and nothing has to be read until then.
  Fd out(::memfd_create("kovra-tool-out", MFD_CLOEXEC));
  Fd err(::memfd_create("kovra-tool-err", MFD_CLOEXEC));
  if (!out.valid() || !err.valid()) return Error::coded(kToolCode, std::strerror(errno));
  Fd input_read, input_write;
  if (run.input) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see the end of it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::coded(kToolCode, std::strerror(errno));
    input_read = Fd(fds[0]);
    input_write = Fd(fds[1]);
  }
  // A group of its own, so that a tool that hangs can be killed with what it started so far.
  programs::Command command;
  command.program = run.program;
  command.argv = {run.program};
  command.argv.insert(command.argv.end(), run.arguments.begin(), run.arguments.end());
  command.environment = tool_environment();
  command.input = run.input ? input_read.get() : programs::kNullDevice;
  command.output = out.get();
  command.errors = err.get();
  auto spawned = programs::spawn(command);
  if (!spawned) return Error::coded(kToolCode, std::strerror(fd::error_number(spawned.error())));
  // The read end now belongs to the child's side alone, so once it is closed there a write cannot
  // wait on a full pipe.
  input_read.reset();
  const pid_t pid = spawned->pid;
  Fd pidfd = std::move(spawned->pidfd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Error> write_failure;
  if (run.input) {
    std::string_view rest = *run.input;
    while (!rest.empty()) {
      const ssize_t n = ::write(input_write.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Kept for later, not returned here: the child must still be waited for, or it would stay
        // behind as a zombie.
        write_failure.emplace(Error::coded(kToolCode, std::strerror(errno)));
        break;
      }
      // A write may take only part of the text: after 4096 of 10000 bytes, the loop goes on with
      // the remaining 5904.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the last write end is what tells the tool that its input is complete.
    input_write.reset();
  }
  const bool exited = pidfd.valid() && wait_exit(pidfd.get(), deadline, cancel);
  // Must come before waitpid: until the child is reaped its pid cannot be given to another
  // process, so the signal cannot reach a stranger's group.
  if (!exited) ::kill(-pid, SIGKILL);  // still running: the tool and what it started so far
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return Error::coded(kToolCode, tool_name(run.program) + " did not finish within 10 seconds.");
  if (write_failure) return *write_failure;
  // The exit code has a meaning only after a normal exit, so a tool ended by a signal is caught by
  // the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::coded(kToolCode, trimmed(read_all(err.get())));
  return read_all(out.get());
}

// Returns the file name without ".desktop", the id gtk-launch takes. "files" matches "Name=Files"
// in org.gnome.Nautilus.desktop and gives "org.gnome.Nautilus". Directories are searched in the
// order given and the first match wins.
std::optional<std::string> application_entry(std::string_view name, const std::vector<std::string>& data_dirs) {
  const std::string wanted = unicode::to_lower(trimmed(name));
  for (const auto& dir : data_dirs) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(dir) / "applications";
    // With the error code passed in, a folder that does not exist gives an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() != ".desktop") continue;
      const std::string id = entry.path().stem().string();
      if (unicode::to_lower(id) == wanted) return id;
      std::ifstream file(entry.path());
      std::string line;
      bool in_entry = false;
      while (std::getline(file, line)) {
        // Other groups, such as the actions of an application, have Name lines of their own that
        // must not match.
        if (!line.empty() && line[0] == '[') in_entry = line == "[Desktop Entry]";
        if (in_entry && line.starts_with("Name=") && unicode::to_lower(trimmed(line.substr(5))) == wanted) return id;
      }
    }
  }
  return std::nullopt;
}

Result<void> open(std::string_view raw, async::CancellationToken cancel) {
  const std::string target = trimmed(raw);
  auto could_not = [&](const std::string& why) {
    return Error::coded(kToolCode, "Could not open " + target + ": " + why);
  };
  // The tool would read such a target as an option.
  if (target.starts_with("-")) return could_not("a target cannot start with \"-\"");
  std::string operand = target;
  const bool url = target.find("://") != std::string::npos;
  if (!url && target.starts_with("~/")) {
    // No shell runs here to expand "~": with HOME=/home/u, "~/a.txt" becomes "/home/u/a.txt".
    operand = tools_common::process::environment_variable("HOME").value_or("") + "/" + target.substr(2);
  }
  if (url || operand.starts_with("/")) {
    struct stat st{};
    if (!url && ::stat(operand.c_str(), &st) != 0) return Error::coded(kToolCode, target + " does not exist.");
    auto opened = run_tool(Run{"/usr/bin/gio", {"open", operand}, std::nullopt}, cancel);
    if (!opened) return could_not(opened.error().message);
    return {};
  }
  std::vector<std::string> dirs;
  // The user's own entries go first, so they win over system ones that match the same name.
  if (auto home = tools_common::process::environment_variable("XDG_DATA_HOME")) dirs.push_back(*home);
  else if (auto h = tools_common::process::environment_variable("HOME")) dirs.push_back(*h + "/.local/share");
  std::string system = tools_common::process::environment_variable("XDG_DATA_DIRS").value_or("");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  // Splits at colons and skips empty parts: "/a::/b" gives "/a" (0 to 2), nothing at 3, then "/b"
  // (4 to 6), and at = 7 ends the loop.
  for (std::size_t at = 0; at <= system.size();) {
    const auto end = std::min(system.find(':', at), system.size());
    if (end > at) dirs.push_back(system.substr(at, end - at));
    at = end + 1;
  }
  const auto entry = application_entry(target, dirs);
  if (!entry) return could_not("No application named " + target + ".");
  auto launched = run_tool(Run{"/usr/bin/gtk-launch", {*entry}, std::nullopt}, cancel);
  if (!launched) return could_not(launched.error().message);
  return {};
}

Result<std::string> read_clipboard(async::CancellationToken cancel) {
  auto text = run_tool(Run{"/usr/bin/xclip", {"-selection", "clipboard", "-o"}, std::nullopt}, cancel);
  // An empty clipboard is an empty text, not a failure.
  if (!text && text.error().message.find("target STRING not available") != std::string::npos) return std::string();
  return text;
}

// xclip leaves a background process that serves the text to other programs. It survives this call,
// since only the first process is waited for and the group is killed only when that one does not
// finish.
Result<void> write_clipboard(const std::string& text, async::CancellationToken cancel) {
  KOVRA_TRY_VOID(run_tool(Run{"/usr/bin/xclip", {"-selection", "clipboard", "-i"}, text}, cancel));
  return {};
}

// The owner of the selection answers TIMESTAMP with the time it took ownership, so a changed stamp
// means the clipboard was taken anew, even with equal text. No stamp means the question failed.
std::optional<std::string> clipboard_owner_stamp(async::CancellationToken cancel) {
  auto stamp = run_tool(Run{"/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", "TIMESTAMP"}, std::nullopt},
                        std::move(cancel));
  if (!stamp) return std::nullopt;
  return trimmed(*stamp);
}

}  // namespace kovra::tools_computer::system_tools
