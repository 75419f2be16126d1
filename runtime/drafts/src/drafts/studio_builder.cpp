// Running the Studio builder script and reading its answer.

#include "kovra/runtime/drafts/studio_builder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/async/owned_child.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/tools_files/paths.hpp"

namespace kovra::runtime::drafts {
namespace {

constexpr std::string_view kScriptHostVariable = "ELECTRON_RUN_AS_NODE=";

Error unavailable(const Error& cause) {
  return studio_package::with_cause(kBuilderUnavailable, std::string(kBuilderUnavailable), cause);
}

// The runtime's own environment, unchanged but for the script host's switch, which is set.
std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  for (auto& entry : programs::own_environment()) {
    if (entry.starts_with(kScriptHostVariable)) continue;
    entries.push_back(std::move(entry));
  }
  entries.emplace_back(std::string(kScriptHostVariable) + "1");
  return entries;
}

// "exit status: N", or "signal: N (NAME)" with " (core dumped)" when a core was written.
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// The answer's shape: an object with a boolean `ok` and an array `errors`.
Result<BuilderAnswer> read_answer(const std::string& output, int status) {
  const std::string text = tools_files::paths::lossy(output);
  auto parsed = json::parse(unicode::trim(text));
  if (!parsed) {
    return studio_package::with_cause(kBuilderFailed,
                                      std::string(kBuilderFailed) + " (exit " + status_text(status) + ")",
                                      parsed.error());
  }
  auto* object = parsed->if_object();
  if (object == nullptr) return Error::coded(kBuilderFailed);
  const auto* ok = object->if_contains("ok");
  const auto* errors = object->if_contains("errors");
  if (ok == nullptr || !ok->is_bool() || errors == nullptr || !errors->is_array()) return Error::coded(kBuilderFailed);
  return BuilderAnswer{std::move(*object)};
}

}  // namespace

BuildLimits build_limits() {
  BuildLimits limits;
#ifdef KOVRA_STUDIO_TEST_TIMING
  if (const char* text = std::getenv("KOVRA_TEST_STUDIO_BUILD_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && ms > 0) limits.time = std::chrono::milliseconds(ms);
  }
#endif
  return limits;
}

async::Task<Result<BuilderAnswer>> run_builder(std::shared_ptr<const async::Clock> clock,
                                               studios::BuilderSetting setting, std::filesystem::path folder,
                                               BuildLimits limits, async::CancellationToken cancel) {
  // `runtime.init` made the program absolute: no working folder can stand in for it.
  if (setting.node.empty() || setting.node.front() != '/') co_return unavailable(fd::os_error(ENOENT));
  async::ChildCommand command;
  command.program = setting.node;
  command.name = setting.node;
  command.arguments = {std::move(setting.builder), folder.string()};
  command.environment = child_environment();
  command.max_output = limits.max_output;
  command.wait_past_limit = true;
  command.end_group_at_exit = true;
  const auto deadline = async::after(clock->now(), limits.time);
  auto ended = co_await async::run_owned_child(clock, std::move(command), deadline, std::move(cancel));
  switch (ended.end) {
    case async::ChildEnd::start_failed:
      co_return ended.error ? unavailable(*ended.error) : Error::coded(kBuilderUnavailable);
    case async::ChildEnd::read_failed: co_return std::move(*ended.error);
    case async::ChildEnd::over_limit: co_return Error::coded(kBuilderFailed);
    case async::ChildEnd::timed_out: co_return Error::coded(kBuildTimeout);
    case async::ChildEnd::cancelled: co_return Error::coded(kBuildCancelled);
    case async::ChildEnd::exited: break;
  }
  co_return read_answer(ended.output, ended.status);
}

async::Task<Result<BuilderAnswer>> build_folder(std::shared_ptr<studios::StudioService> service,
                                                std::filesystem::path folder, async::CancellationToken cancel) {
  auto setting = service->builder.get();
  if (!setting) co_return Error::coded(kBuilderUnavailable);
  auto building =
      run_builder(service->clock, std::move(*setting), std::move(folder), build_limits(), std::move(cancel));
  auto built = co_await std::move(building);
  // A cause kept among the params would make the reply a service error named by the bare code, and
  // the status text that says why the answer did not parse would be lost on the way.
  if (!built) co_return studios::reply_failure(built.error());
  co_return std::move(built);
}

}  // namespace kovra::runtime::drafts
