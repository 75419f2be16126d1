// The capture helper child, its pipes and its watcher.

#include "capture_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kovra/base/spawn.hpp"
#include "kovra/capture_wire/protocol.hpp"

namespace kovra::tools_computer {
namespace {

constexpr std::string_view kInvalidHeader = "Capture helper closed or returned an invalid header";

int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Ends the helper once the token fires (or notices that it ended by itself), then cancels the
// token so that everyone else learns that the session is over.
void watch(std::shared_ptr<CaptureSession::Channel> channel, ClientTimes times) {
  pollfd fds[2] = {{channel->pidfd.get(), POLLIN, 0}, {channel->wake.get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  const bool exited = (fds[0].revents & POLLIN) != 0;
  if (!exited) {
    if (channel->pipes_lock.try_lock_for(times.pipe_close)) {
      channel->in.reset();
      channel->out.reset();
      channel->pipes_lock.unlock();
    }
    if (!wait_readable(channel->pidfd.get(), static_cast<int>(times.exit_wait.count()))) {
      ::kill(channel->pid, SIGKILL);
    }
  }
  while (::waitpid(channel->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  channel->token.cancel();
}

}  // namespace

Error deadline_elapsed() { return Error::coded("computer_session", "deadline has elapsed"); }

Result<std::shared_ptr<CaptureSession::Channel>> CaptureSession::Channel::spawn(
    const std::string& program, const std::vector<std::string>& environment, ClientTimes times) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::coded("computer_session", "Capture helper has no input pipe");
  Fd in_read(in[0]), in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::coded("computer_session", "Capture helper has no output pipe");
  Fd out_read(out[0]), out_write(out[1]);

  programs::Command command;
  command.program = program;
  command.environment = environment;
  command.input = in_read.get();
  command.output = out_write.get();
  command.own_group = false;
  auto spawned = programs::spawn(command);
  if (!spawned) {
    return Error::coded("computer_session", std::string("Could not start ScreenCaptureKit helper: ") +
                                                std::strerror(fd::error_number(spawned.error())));
  }
  const pid_t pid = spawned->pid;

  auto channel = std::make_shared<Channel>();
  channel->pid = pid;
  channel->pidfd = std::move(spawned->pidfd);
  channel->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  channel->in = std::move(in_write);
  channel->out = std::move(out_read);
  if (!channel->pidfd.valid() || !channel->wake.valid()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Error::coded("computer_session", "Could not start ScreenCaptureKit helper");
  }
  const int wake_fd = channel->wake.get();
  channel->wake_on_cancel = channel->token.on_cancel([wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  });
  std::thread(watch, channel, times).detach();
  return channel;
}

Result<void> CaptureSession::Channel::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (token.is_cancelled() || !in.valid()) return Error::coded("computer_session", kSessionEnded);
    pollfd fds[2] = {{in.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return deadline_elapsed();
    if ((fds[1].revents & POLLIN) != 0) return Error::coded("computer_session", kSessionEnded);
    const ssize_t n = ::write(in.get(), bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Error::coded("computer_session", "Capture transport ended");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> CaptureSession::Channel::await_output(Deadline deadline) {
  while (true) {
    if (!out.valid()) return Error::coded("computer_session", kSessionEnded);
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const bool ended = token.is_cancelled();
    const int ready = ::poll(fds, 2, ended ? 0 : remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::coded("computer_session", kSessionEnded);
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return {};
    if (ended || (fds[1].revents & POLLIN) != 0) return Error::coded("computer_session", kSessionEnded);
    if (ready == 0) return deadline_elapsed();
  }
}

Result<void> CaptureSession::Channel::fill(Deadline deadline) {
  while (true) {
    KOVRA_TRY_VOID(await_output(deadline));
    char chunk[8192];
    const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A helper that ended between two replies ended the session; one that ended inside a reply
    // broke it.
    if (n <= 0) {
      return Error::coded("computer_session",
                          token.is_cancelled() && buffered.empty() ? kSessionEnded : kInvalidHeader);
    }
    buffered.append(chunk, static_cast<std::size_t>(n));
    return {};
  }
}

Result<json::Value> CaptureSession::Channel::read_header(Deadline deadline) {
  std::size_t scanned = 0;
  while (true) {
    const auto at = buffered.find('\n', scanned);
    if (at != std::string::npos) {
      if (at + 1 > capture_wire::kMaxHeaderLine) return Error::coded("computer_session", kInvalidHeader);
      std::string line = buffered.substr(0, at + 1);
      buffered.erase(0, at + 1);
      return json::parse(line);
    }
    if (buffered.size() >= capture_wire::kMaxHeaderLine) return Error::coded("computer_session", kInvalidHeader);
    scanned = buffered.size();
    KOVRA_TRY_VOID(fill(deadline));
  }
}

Result<void> CaptureSession::Channel::read_raw(std::uint8_t* target, std::size_t count, Deadline deadline) {
  std::size_t have = std::min(count, buffered.size());
  std::memcpy(target, buffered.data(), have);
  buffered.erase(0, have);
  while (have < count) {
    KOVRA_TRY_VOID(await_output(deadline));
    // Pixels go straight into the frame's buffer, without a second copy.
    const ssize_t n = ::read(out.get(), target + have, count - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Error::coded("computer_session", "Invalid ScreenCaptureKit pixel buffer");
    have += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kovra::tools_computer
