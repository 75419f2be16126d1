#pragma once
// The one way the runtime runs the `git` program on outside input. Every command gets the same
// fixed restrictions (no hooks, no file or ext transports, no redirects, ssh in batch mode with
// strict host keys), a cleared environment with a short allow-list, its own process group, an
// output cap, a time limit and a cancellation token; the group is killed on every way out before
// git was reaped, and git's standard error is never read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/git/http_auth.hpp"

namespace kovra::git {

inline constexpr std::string_view kCancelled = "git_cancelled";
inline constexpr std::string_view kStartFailed = "git_start_failed";
inline constexpr std::string_view kCommandTimeout = "git_command_timeout";
inline constexpr std::string_view kOutputLimit = "git_output_limit";
inline constexpr std::string_view kTransportFailed = "git_transport_failed";

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The limits of one repository import.
struct GitLimits {
  std::uint64_t max_repository_bytes = 0;
  std::uint64_t max_output_bytes = 0;
  std::chrono::nanoseconds command_timeout{0};
  std::chrono::nanoseconds fetch_timeout{0};
};

// Where the runner reads the allow-listed variables of its own environment; read at every call.
using EnvironmentSource = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
EnvironmentSource process_environment();

// What every git command of one caller shares: the clock its time limits run on, the blocking pool
// the size measurements run on, and the environment source.
struct GitContext {
  std::shared_ptr<const async::Clock> clock;
  async::Executor blocking;
  EnvironmentSource environment = process_environment();
};

// The ten fixed arguments that come before every command's own.
const std::vector<std::string>& fixed_arguments();

// The child's environment ("NAME=value"), in the order it is set.
std::vector<std::string> child_environment(const EnvironmentSource& source, const std::optional<HttpAuth>& auth);

// Runs `git` with the fixed arguments and `arguments` in `directory`; answers what it wrote on
// standard output, at most `max_output` bytes, once it exited with status 0.
async::Task<Result<std::string>> run_git(GitContext context, std::filesystem::path directory,
                                         std::vector<std::string> arguments, GitLimits limits,
                                         std::uint64_t max_output, std::optional<HttpAuth> auth,
                                         async::CancellationToken cancel);

}  // namespace kovra::git
