#pragma once
// The machine's own GitHub sign-in lives with the programs `gh` and `git`. They are found by
// reading file metadata only, and run with the runtime's environment made non-interactive, a time
// limit, and no way to ask the person anything.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/programs.hpp"
#include "kovra/github/state.hpp"

namespace kovra::github::account {

// `name` as the one rule finds it (base/programs.hpp), over the search's PATH and folders.
inline std::optional<std::filesystem::path> find_program(const ProgramSearch& search, std::string_view name) {
  const auto path = search.path ? search.path() : std::nullopt;
  return programs::find_program(name, path ? std::optional<std::string_view>(*path) : std::nullopt, search.fallback);
}

// The environment a helper program gets: the runtime's own ("NAME=value" entries) with git's,
// the credential manager's and gh's prompts turned off and the askpass programs removed.
std::vector<std::string> helper_environment(const std::vector<std::string>& own);

// Runs `program` with `arguments`; its standard output when it exits with status 0 within
// `timeout`, else none. Standard input carries `input` when given and is the null device
// otherwise. The child is killed and reaped on every way out, the call being dropped included.
async::Task<std::optional<crypto::SecretBuffer>> run_helper(std::shared_ptr<const async::Clock> clock,
                                                            std::filesystem::path program,
                                                            std::vector<std::string> arguments,
                                                            std::optional<std::string> input,
                                                            std::chrono::milliseconds timeout);

}  // namespace kovra::github::account
