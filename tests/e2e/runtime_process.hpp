#pragma once
// The end-to-end driver: starts a built program with pipes on its stdin, stdout and stderr, writes
// request lines, reads reply and event lines with time-outs, and ends it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::e2e {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RuntimeProcess {
 public:
  // Starts `program` (the runtime when empty) with `args`; `env` entries ("NAME=value") are added
  // to the inherited environment.
  explicit RuntimeProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                          std::string program = {});
  ~RuntimeProcess();
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  // Writes the bytes as they are; false when the program no longer reads.
  bool write_raw(std::string_view bytes);
  bool write_line(std::string_view line) { return write_raw(std::string(line) + "\n"); }
  bool send(const json::Value& request) { return write_line(json::to_string(request)); }
  void close_input();
  // Closes the read end of the program's stdout: its next write fails.
  void close_output();

  // The next stdout line, or none when none came within `timeout` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 30s);
  // The next `count` bytes of stdout, or none when they did not all come within `timeout`.
  std::optional<std::string> read_bytes(std::size_t count, std::chrono::milliseconds timeout = 30s);
  // The next line parsed as JSON (a line that does not parse fails the caller's expectations).
  std::optional<json::Value> read_json(std::chrono::milliseconds timeout = 30s);
  // Skips start-up phase lines and answers the next other line.
  std::optional<json::Value> read_reply(std::chrono::milliseconds timeout = 30s);

  // The exit status once the program has ended within `timeout`; none otherwise.
  // A sanitized program on a loaded two-core machine takes seconds just to start and to end.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  void kill();
  int pid() const { return pid_; }
  // Once the program has ended: the largest resident size it, or any process below it that was
  // waited for (a sandbox's child, say), reached, in bytes.
  std::optional<std::size_t> peak_rss() const { return peak_rss_; }
  // What the program wrote on stderr so far (read once it has ended).
  std::string stderr_text();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::size_t taken_ = 0;  // bytes of buffer_ already handed out as lines
  std::string err_text_;
  std::optional<int> status_;
  std::optional<std::size_t> peak_rss_;
};

// The params of a `runtime.init` for `data_dir` with `key` (64 hex digits by default).
json::Object init_params(const std::filesystem::path& data_dir, std::string key = std::string(64, 'a'));
json::Object request(std::string_view id, std::string_view method, json::Value params = json::Object{});
// Sends `runtime.init` on `data_dir` and answers its reply (a result or an error); none when the
// program did not answer.
std::optional<json::Value> initialise(RuntimeProcess& program, const std::filesystem::path& data_dir);

}  // namespace kovra::e2e
