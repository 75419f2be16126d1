// Running `gh` or `git` for the machine's sign-in, as an owned child: killed and reaped on every
// way out, the call being dropped included.

#include <unistd.h>

#include "kovra/base/async/owned_child.hpp"
#include "kovra/github/programs.hpp"

extern char** environ;

namespace kovra::github::account {
namespace {

// A sign-in helper prints a line; anything this long is not a token.
constexpr std::size_t kMaxOutput = std::size_t{1} << 20;

void wipe_all(std::vector<std::string>& texts) {
  for (auto& text : texts) crypto::wipe(text);
}

}  // namespace

std::vector<std::string> helper_environment(const std::vector<std::string>& own) {
  static constexpr std::string_view kDropped[] = {"GIT_TERMINAL_PROMPT", "GCM_INTERACTIVE", "GH_PROMPT_DISABLED",
                                                  "GIT_ASKPASS", "SSH_ASKPASS"};
  std::vector<std::string> out;
  for (const auto& entry : own) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool dropped = false;
    for (auto d : kDropped) dropped = dropped || name == d;
    if (!dropped) out.push_back(entry);
  }
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  out.emplace_back("GCM_INTERACTIVE=never");
  out.emplace_back("GH_PROMPT_DISABLED=1");
  return out;
}

async::Task<std::optional<crypto::SecretBuffer>> run_helper(std::shared_ptr<const async::Clock> clock,
                                                            std::filesystem::path program,
                                                            std::vector<std::string> arguments,
                                                            std::optional<std::string> input,
                                                            std::chrono::milliseconds timeout) {
  using Output = std::optional<crypto::SecretBuffer>;
  const auto deadline = async::after(clock->now(), timeout);
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  async::ChildCommand command;
  command.environment = helper_environment(own);
  wipe_all(own);
  command.name = program.string();
  command.program = std::move(program);
  command.arguments = std::move(arguments);
  command.input = std::move(input);
  // Not the runtime's working folder: a repository there would lend git its own configuration
  // (credential helpers included), and an empty PATH entry would find programs planted there.
  command.directory = "/";
  command.max_output = kMaxOutput;
  auto ended = co_await async::run_owned_child(std::move(clock), std::move(command), deadline);
  if (!async::succeeded(ended)) {
    crypto::wipe(ended.output);
    co_return Output();
  }
  Output output(std::in_place, ended.output);
  crypto::wipe(ended.output);
  co_return output;
}

}  // namespace kovra::github::account
