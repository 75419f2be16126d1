/*
 * Drives a child program over three pipes. The constructor spawns it, writes go to its stdin, and
 * every stdout reader draws on one shared buffer, so line and byte reads can be mixed without
 * losing data. Reads wait in poll against a steady-clock deadline. The exit status is stored once
 * the child is reaped, and the kill and destructor paths consult it before touching the pid. The
 * free functions at the end build request objects and run the opening exchange.
 */
#include "e2e/runtime_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kovra::e2e {
namespace {

// Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions give the child
// plain copies on 0, 1 and 2.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  path_ =
      std::filesystem::temp_directory_path() / ("kovra-e2e-" + std::to_string(random()) + std::to_string(::getpid()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RuntimeProcess::RuntimeProcess(std::vector<std::string> args, std::vector<std::string> env, std::string program) {
  // With SIGPIPE ignored, writing to an ended child fails with an error that write_raw turns into
  // false, instead of killing the test process. The setting is process-wide and the child inherits
  // it.
  std::signal(SIGPIPE, SIG_IGN);
  if (program.empty()) program = KOVRA_RUNTIME_PROGRAM;
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv holds pointers into argv_text, so that vector must be complete before this loop and
  // unchanged until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // An entry given here takes the place of the inherited one of the same name.
  auto overridden = [&env](std::string_view entry) {
    // The name keeps its '=': "PATH=/bin" gives "PATH=", which does not match "PATHEXT=x".
    const auto name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(), [name](const std::string& e) { return e.starts_with(name); });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  // Leak reports of a killed program are noise here.
  if (!overridden("ASAN_OPTIONS=")) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here in the parent too: while a write end stayed open,
  // reading stdout would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
}

RuntimeProcess::~RuntimeProcess() {
  if (!status_) kill();
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool RuntimeProcess::write_raw(std::string_view bytes) {
  // A pipe may accept only part of the bytes, so the rest is offered again; the call blocks while
  // the pipe is full.
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RuntimeProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // -1 marks the descriptor closed, so the destructor does not close it again.
  in_ = -1;
}

void RuntimeProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> RuntimeProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With "a\nb\nc" buffered, the first call returns "a" and sets taken_ to 2, the second returns
    // "b" and sets it to 4, and the third drops those 4 bytes and reads on after "c". A partial
    // line survives a time-out for the next call.
    auto newline = buffer_.find('\n', taken_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(taken_, newline - taken_);
      // Lines taken are dropped only when more is read: erasing each from the front would move the
      // rest of a large burst once per line.
      taken_ = newline + 1;
      return line;
    }
    buffer_.erase(0, taken_);
    taken_ = 0;
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A time-out or an interrupted poll goes round again, where the deadline decides.
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RuntimeProcess::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Drops lines already handed out, so that offset 0 is the first unread byte.
  buffer_.erase(0, taken_);
  taken_ = 0;
  while (buffer_.size() < count) {
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<json::Value> RuntimeProcess::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto parsed = json::parse(*line);
  // A JSON string keeps a bad line distinct from no line at all.
  if (!parsed) return json::Value("unparsable line: " + *line);
  return *parsed;
}

std::optional<json::Value> RuntimeProcess::read_reply(std::chrono::milliseconds timeout) {
  for (;;) {
    // The time-out applies to each line read, not to the whole call.
    auto value = read_json(timeout);
    if (!value) return value;
    // The is_object test comes first because read_json may return a string.
    if (value->is_object() && value->as_object().contains("startup")) continue;
    return value;
  }
}

std::optional<int> RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) {
      // Death by a signal becomes 128 plus its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Linux reports ru_maxrss in KiB.
      peak_rss_ = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
      return status_;
    }
    // Checked after wait4, so even a zero time-out looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void RuntimeProcess::kill() {
  // A reaped pid may belong to another process by now, and signalling -1 would reach every process
  // the caller may signal.
  if (status_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(10s);
}

std::string RuntimeProcess::stderr_text() {
  char chunk[4096];
  for (;;) {
    // A zero time-out takes only what is already there; err_text_ keeps it, so repeated calls
    // return the whole text.
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    err_text_.append(chunk, static_cast<std::size_t>(n));
  }
  return err_text_;
}

json::Object init_params(const std::filesystem::path& data_dir, std::string key) {
  json::Object params;
  params["protocol_version"] = 3;
  // The key is passed on unchecked, which lets tests send malformed ones.
  params["key"] = key;
  params["data_dir"] = data_dir.string();
  params["node"] = "/usr/bin/node";
  params["worker"] = "/opt/worker.js";
  params["run_recovery_v1"] = true;
  return params;
}

std::optional<json::Value> initialise(RuntimeProcess& program, const std::filesystem::path& data_dir) {
  if (!program.send(request("init", "runtime.init", init_params(data_dir)))) return std::nullopt;
  return program.read_reply();
}

json::Object request(std::string_view id, std::string_view method, json::Value params) {
  json::Object line;
  line["id"] = id;
  line["method"] = method;
  line["params"] = std::move(params);
  return line;
}

}  // namespace kovra::e2e
