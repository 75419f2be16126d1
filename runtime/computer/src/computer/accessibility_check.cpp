// The accessibility check and its probe child.

#include "kovra/runtime/computer/accessibility_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/wait.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/platform/accessibility_bus.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::computer {
namespace {

// Decides whether this process may control the computer: first by its own answer, then by a single
// prompt, and last by running a fresh copy of the program and reading what it prints.
// ensure_trusted drives these steps and stops at the first yes. probe spawns the child over two
// pipes, collect drains them against a deadline, and read_probe_answer parses the text. In the
// child, probe_main writes the line that probe_line formats, so writer and reader must agree on
// the key. A probe that cannot start, times out, exits with an error or prints something else ends
// as unknown, which is refused like a plain no.
constexpr std::size_t kMaxProbeOutput = 65536;

// Empty when the link cannot be read; probe then answers unknown without starting anything.
std::string self_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

void warn(json::Object fields) { logging::event(logging::Level::warn, std::move(fields)); }

// Owns both ends and closes whichever is still set, which covers the early returns in probe. An
// end closed by hand must be set to -1, or the destructor would close that number a second time.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Reads both pipes until both close or the deadline passes; false on time-out.
bool collect(int out, int err, std::string& output, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.6 ms left counts as 0 and ends the wait. A negative value
    // must not reach poll, which would take it as no time limit.
    if (left.count() <= 0) return false;
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips a negative descriptor, so a pipe that has ended is not reported again while
        // the other is still open.
        f.fd = -1;
        --open;
        continue;
      }
      // Error output, and output past the cap, is still read but dropped, so the child does not
      // block on a full pipe. The cap is tested before the append: 65535 bytes held plus a full
      // 4096-byte read gives 69631.
      if (f.fd == out && output.size() < kMaxProbeOutput) output.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace

std::string probe_line(bool trusted) { return json::to_string(json::Object{{"accessibility_trusted", trusted}}); }

// The first line that is not blank decides, and later ones are not looked at. For
// "\r\n{"accessibility_trusted":true}\r\nbye" the first line is empty once its \r is cut, the
// second gives true, and "bye" is never parsed.
std::optional<bool> read_probe_answer(std::string_view output) {
  if (!unicode::is_valid_utf8(output)) return std::nullopt;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (unicode::is_blank(line)) continue;
    auto value = json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto* answer = value->get_object().if_contains("accessibility_trusted");
    if (answer == nullptr || !answer->is_bool()) return std::nullopt;
    return answer->get_bool();
  }
  return std::nullopt;
}

ProbeAnswer probe(const std::string& executable, std::chrono::milliseconds limit) {
  if (executable.empty()) return ProbeAnswer::unknown;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    warn(json::Object{{"event", "accessibility probe did not start"}, {"error", "pipe"}});
    return ProbeAnswer::unknown;
  }
  programs::Command command;
  command.program = executable;
  command.argv = {executable, "--accessibility-probe"};
  command.environment = programs::own_environment();
  command.output = out.write;
  command.errors = err.write;
  command.own_group = false;
  auto spawned = programs::spawn(command);
  ::close(out.write);
  ::close(err.write);
  // The parent's write ends have to be closed before collect, since a pipe reports its end only
  // when no writer is left.
  out.write = err.write = -1;
  if (!spawned) {
    warn(json::Object{{"event", "accessibility probe did not start"},
                      {"error", std::strerror(fd::error_number(spawned.error()))}});
    return ProbeAnswer::unknown;
  }
  const pid_t pid = spawned->pid;
  std::string output;
  if (!collect(out.read, err.read, output, deadline)) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that it does not stay behind as a zombie; a signal that interrupts
    // the wait only repeats it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    warn(json::Object{{"event", "accessibility probe did not answer in time"}});
    return ProbeAnswer::unknown;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    warn(json::Object{{"event", "accessibility probe failed"}, {"status", status}});
    return ProbeAnswer::unknown;
  }
  const auto answer = read_probe_answer(output);
  if (!answer) return ProbeAnswer::unknown;
  return *answer ? ProbeAnswer::trusted : ProbeAnswer::not_trusted;
}

Result<void> ensure_trusted(const TrustCheck& check, std::atomic<bool>& prompted) {
  if (check.trusted()) return {};
  // The exchange uses up the prompt even when its answer is no; later checks go straight to the
  // probe.
  if (!prompted.exchange(true) && check.prompt()) return {};
  const auto answer = probe(check.executable, check.limit);
  json::Object fields{{"event", "accessibility check"}, {"runtime_trusted", false}};
  fields["probe_trusted"] =
      answer == ProbeAnswer::unknown ? json::Value() : json::Value(answer == ProbeAnswer::trusted);
  logging::event(logging::Level::info, std::move(fields));
  if (answer == ProbeAnswer::trusted) return {};
  return Error::coded(kControlPermissionMissingCode, kControlPermissionMissingText);
}

Result<void> ensure_trusted() {
  // Shared by all calls in this process, which is what limits the prompt to one.
  static std::atomic<bool> prompted{false};
  // X11 asks nobody: the prompt is the same question asked again.
  const TrustCheck check{platform::accessibility_bus_answers, platform::accessibility_bus_answers, self_executable(),
                         kProbeLimit};
  return ensure_trusted(check, prompted);
}

int probe_main() {
  const std::string line = probe_line(platform::accessibility_bus_answers()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kovra::runtime::computer
