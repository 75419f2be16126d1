// Running git: the command line and environment, and what each way the owned child ends means for
// a git command.

#include "kovra/git/git_runner.hpp"

#include <cstdlib>

#include "kovra/base/async/owned_child.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/programs.hpp"

namespace kovra::git {
namespace {

// The allow-listed variables copied from the runtime's own environment, in their order.
constexpr const char* kPassedThrough[] = {
    "HOME", "USERPROFILE", "SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "LANG", "LC_ALL"};

void wipe_all(std::vector<std::string>& texts) {
  for (auto& text : texts) crypto::wipe(text);
}

}  // namespace

EnvironmentSource process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

const std::vector<std::string>& fixed_arguments() {
  static const std::vector<std::string> fixed = {
      "-c", "core.hooksPath=/dev/null",   "-c", "protocol.file.allow=never",
      "-c", "protocol.ext.allow=never",   "-c", "http.followRedirects=false",
      "-c", "core.sshCommand=ssh -oBatchMode=yes -oStrictHostKeyChecking=yes"};
  return fixed;
}

std::vector<std::string> child_environment(const EnvironmentSource& source, const std::optional<HttpAuth>& auth) {
  std::vector<std::string> environment;
  environment.push_back("PATH=" + source("PATH").value_or(std::string()));
  environment.emplace_back("GIT_TERMINAL_PROMPT=0");
  environment.emplace_back("GIT_LFS_SKIP_SMUDGE=1");
  if (auth) {
    const auto pairs = auth->config();
    environment.push_back("GIT_CONFIG_COUNT=" + std::to_string(pairs.size()));
    for (std::size_t n = 0; n < pairs.size(); ++n) {
      environment.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + pairs[n].first);
      environment.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + pairs[n].second);
    }
    for (auto pair : pairs) crypto::wipe(pair.second);
  }
  for (const char* name : kPassedThrough) {
    if (auto value = source(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  return environment;
}

async::Task<Result<std::string>> run_git(GitContext context, std::filesystem::path directory,
                                         std::vector<std::string> arguments, GitLimits limits,
                                         std::uint64_t max_output, std::optional<HttpAuth> auth,
                                         async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return Error::coded(kCancelled);
  async::ChildCommand command;
  command.name = "git";
  command.arguments = fixed_arguments();
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  command.environment = child_environment(context.environment, auth);
  command.directory = std::move(directory);
  command.max_output = max_output;
  const auto path = context.environment("PATH");
  const auto program = programs::find_program("git", path ? std::optional<std::string_view>(*path) : std::nullopt);
  if (!program) {
    wipe_all(command.environment);
    co_return Error::coded(kStartFailed);
  }
  command.program = *program;
  const auto deadline = async::after(context.clock->now(), limits.command_timeout);
  auto ended = co_await async::run_owned_child(context.clock, std::move(command), deadline, cancel);
  switch (ended.end) {
    case async::ChildEnd::start_failed: co_return Error::coded(kStartFailed);
    case async::ChildEnd::read_failed: co_return std::move(*ended.error);
    case async::ChildEnd::over_limit: co_return Error::coded(kOutputLimit);
    case async::ChildEnd::cancelled: co_return Error::coded(kCancelled);
    case async::ChildEnd::timed_out: co_return Error::coded(kCommandTimeout);
    case async::ChildEnd::exited: break;
  }
  if (!async::succeeded(ended)) co_return Error::coded(kTransportFailed);
  co_return std::move(ended.output);
}

}  // namespace kovra::git
