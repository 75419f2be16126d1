// A stdio MCP server as a child process: newline-delimited JSON-RPC over its stdin and stdout.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <mutex>
#include <thread>

#include "kovra/base/fd.hpp"
#include "kovra/base/programs.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/tools_mcp/transport.hpp"

namespace kovra::tools_mcp {
namespace {

constexpr int kWriteTimeoutMs = 10000;

constexpr std::string_view kLaunchCode = "mcp_launch";

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A bare name as the one rule finds it over the child's own PATH; a path as it stands, a relative
// one taken from the server's working folder, where the child would have found it.
std::optional<std::string> resolve_program(const PreparedCommand& command) {
  if (command.program.find('/') != std::string::npos) {
    if (command.program.front() == '/') return command.program;
    if (command.cwd.empty() || command.cwd.front() != '/') return std::nullopt;
    return (std::filesystem::path(command.cwd) / command.program).lexically_normal().string();
  }
  std::optional<std::string_view> path;
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") path = value;
  }
  auto found = programs::find_program(command.program, path);
  if (!found) return std::nullopt;
  return found->string();
}

// A way into the server's input pipe of the runtime's own, through a description of its own so that
// it alone is non-blocking: at the end, what is still in the pipe is taken out through it. The
// bytes taken were never read and now never will be, whichever of the server's processes still
// holds its input, so no end waits for them to go. Invalid where /proc cannot reopen the pipe; the
// server's reads are then never known.
Fd own_reader(int child_in) {
  const std::string path = "/proc/self/fd/" + std::to_string(child_in);
  return Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// How many of the `sent` bytes written to the pipe its readers took: what is left in it is taken
// out through `reader`, so that nobody reads it later.
std::optional<std::uint64_t> take_unread(int reader, std::uint64_t sent) {
  if (reader < 0) return std::nullopt;
  std::uint64_t left = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(reader, chunk, sizeof chunk);
    if (n > 0) {
      left += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    return std::nullopt;
  }
  if (left > sent) return std::nullopt;
  return sent - left;
}

// The child's pipes and process, shared by the transport and its reader thread. An owner may drop
// the transport from inside a message callback, on the reader thread itself; the thread then
// finishes over this block, which outlives the transport until the thread ends.
struct ChildPipes {
  ChildPipes(pid_t pid, int to_child, Fd input, int from_child, int wake)
      : pid(pid), to_child(to_child), input(std::move(input)), from_child(from_child), wake(wake) {}
  ~ChildPipes() {
    ::close(from_child);
    ::close(wake);
  }
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  // Ends the connection once. A caller that comes while another ends it waits for it, so each
  // returns with what the server read settled.
  void close() {
    std::call_once(ending, [this] { end(); });
  }

  // Whether the server read nothing from `mark` on; known once the connection has ended.
  bool unread_since(std::uint64_t mark) {
    std::lock_guard guard(write_lock);
    return taken && *taken <= mark;
  }

  pid_t pid;
  int to_child;
  Fd input;  // the runtime's own reader of the server's input
  int from_child;
  // Set once the end begins: the reader thread and a send waiting on a full pipe stop at once.
  int wake;
  // Held by a send for its whole write, and by the end while it counts what the server read.
  std::mutex write_lock;
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> taken;
  std::atomic<bool> closed{false};

 private:
  void end() {
    closed.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
    {
      // Once a send under way is done, no byte is written again: what is left then is all the
      // server never read.
      std::lock_guard guard(write_lock);
      taken = take_unread(input.get(), sent);
      ::close(to_child);
      input.reset();
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::once_flag ending;
};

void deliver(const TransportCallbacks& callbacks, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.size() > kMaxStdioMessageBytes) return;
  auto message = json::parse(line);
  if (message) callbacks.message(std::move(*message));
}

void read_loop(ChildPipes& pipes, const TransportCallbacks& callbacks) {
  std::string buffer;
  char chunk[65536];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{pipes.from_child, POLLIN, 0}, {pipes.wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    const ssize_t n = ::read(pipes.from_child, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t scanned = buffer.size();
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = scanned; i < buffer.size(); ++i) {
      if (buffer[i] != '\n') continue;
      // Nothing is delivered once the connection is closed, by a callback included.
      if (pipes.closed.load()) break;
      deliver(callbacks, std::string_view(buffer).substr(start, i - start));
      start = i + 1;
    }
    if (pipes.closed.load()) break;
    buffer.erase(0, start);
    // A message without its end within the limit is never taken: the connection ends.
    if (buffer.size() > kMaxStdioMessageBytes) open = false;
  }
  // Whatever ended the output (the server quit, or the message limit), nothing of the server
  // is left running.
  pipes.close();
  callbacks.ended();
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(pid_t pid, int to_child, Fd input, int from_child, int wake)
      : pipes_(std::make_shared<ChildPipes>(pid, to_child, std::move(input), from_child, wake)) {}
  ~StdioTransport() override {
    pipes_->close();
    if (!reader_.joinable()) return;
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }

  void start(TransportCallbacks callbacks) override {
    reader_ = std::thread([pipes = pipes_, callbacks = std::move(callbacks)] { read_loop(*pipes, callbacks); });
  }

  Result<SendMark> send(const json::Value& message) override {
    std::string line = json::to_string(message);
    line.push_back('\n');
    SendMark mark = 0;
    auto written = write_line(line, mark);
    if (written || is_not_sent(written.error()) || !pipes_->closed.load()) return written;
    // The end cut the line off: once the end has counted what the server read, a line whose first
    // byte the server never took never reached it, however much of it the pipe held.
    pipes_->close();
    if (pipes_->unread_since(mark)) return not_sent("connection closed");
    return written;
  }

  bool unread_since(SendMark mark) const override { return pipes_->unread_since(mark); }

  void close() override { pipes_->close(); }

 private:
  // Writes the whole line under the write lock; `mark` is where it begins.
  Result<SendMark> write_line(std::string_view line, SendMark& mark) {
    std::lock_guard guard(pipes_->write_lock);
    if (pipes_->closed.load()) return not_sent("connection closed");
    const int to_child = pipes_->to_child;
    mark = pipes_->sent;
    std::size_t done = 0;
    // Once part of the line is in the pipe the server may read it: only a failure before the first
    // byte is a message that never left.
    const auto failed = [&done](std::string_view why) {
      return done == 0 ? not_sent(why) : Error::coded(kLaunchCode, why);
    };
    while (done < line.size()) {
      const ssize_t n = ::write(to_child, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        pipes_->sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{to_child, POLLOUT, 0}, {pipes_->wake, POLLIN, 0}};
        if (::poll(fds, 2, kWriteTimeoutMs) <= 0) return failed("server stopped reading");
        if ((fds[1].revents & POLLIN) != 0) return failed("connection closed");
        continue;
      }
      return failed("connection closed");
    }
    return mark;
  }

  std::shared_ptr<ChildPipes> pipes_;
  std::thread reader_;
};

// What the child is started as: its program, arguments and environment as the C interface takes
// them, and for a confined core the system-call filter it must find at its agreed descriptor.
struct Spawn {
  std::string program;
  std::vector<std::string> args;  // the program's name first
  std::vector<std::string> env;   // NAME=VALUE
  std::string cwd;
  Fd filter;
};

Result<std::unique_ptr<Transport>> start(Spawn& child) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Error::coded(kLaunchCode, "cannot make a pipe");
  Fd to_child(in_pipe[1]);
  Fd child_in(in_pipe[0]);
  Fd input = own_reader(child_in.get());
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::coded(kLaunchCode, "cannot make a pipe");
  Fd from_child(out_pipe[0]);
  Fd child_out(out_pipe[1]);
  programs::Command command;
  command.program = child.program;
  command.argv = std::move(child.args);
  command.environment = std::move(child.env);
  command.input = child_in.get();
  command.output = child_out.get();
  // bubblewrap hands every descriptor it inherits to the core: it gets the filter and nothing else.
  if (child.filter.valid()) command.placed.push_back({child.filter.get(), platform::kCoreFilterFd});
  command.directory = child.cwd;
  auto spawned = programs::spawn(command);
  if (!spawned) return Error::coded(kLaunchCode, "program cannot start");
  ::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  return std::unique_ptr<Transport>(
      std::make_unique<StdioTransport>(spawned->pid, to_child.release(), std::move(input), from_child.release(), wake));
}

// A Studio core's command names the system sandbox: the platform's core sandbox runs it, with
// nothing of the runtime's environment; its refusal is passed on as it is.
Result<Spawn> confined(const PreparedCommand& command) {
  std::vector<std::string> whole{command.program};
  whole.insert(whole.end(), command.args.begin(), command.args.end());
  auto launch = platform::CoreSandbox::launch(whole);
  if (!launch) return std::move(launch).error();
  Spawn out;
  out.cwd = "/";
  out.program = launch->argv.front();
  out.args = std::move(launch->argv);
  out.filter = std::move(launch->filter);
  return out;
}

}  // namespace

Result<std::unique_ptr<Transport>> NativeProcessLauncher::launch(const PreparedCommand& command) {
  // A NUL would cut the text where the C interface reads it: refuse instead of running another command.
  if (holds_nul(command.program) || holds_nul(command.cwd)) {
    return Error::coded(kLaunchCode, "command holds a NUL byte");
  }
  for (const auto& arg : command.args) {
    if (holds_nul(arg)) return Error::coded(kLaunchCode, "argument holds a NUL byte");
  }
  for (const auto& [name, value] : command.env) {
    if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos || name.empty()) {
      return Error::coded(kLaunchCode, "environment entry is not valid");
    }
  }
  if (command.program == platform::kSystemSandboxProgram) {
    KOVRA_TRY(Spawn child, confined(command));
    return start(child);
  }
  auto program = resolve_program(command);
  if (!program) return Error::coded(kLaunchCode, "program not found");

  Spawn child;
  child.program = std::move(*program);
  child.cwd = command.cwd;
  std::map<std::string, std::size_t> position;
  for (const auto& [name, value] : command.env) {
    auto [it, fresh] = position.emplace(name, child.env.size());
    if (fresh) {
      child.env.push_back(name + "=" + value);
    } else {
      child.env[it->second] = name + "=" + value;
    }
  }
  child.args.push_back(command.program);
  for (const auto& arg : command.args) child.args.push_back(arg);
  return start(child);
}

}  // namespace kovra::tools_mcp
