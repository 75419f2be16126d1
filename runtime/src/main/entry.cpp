// Mode selection and the process's exit status.

#include "kovra/runtime/program/entry.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/log/runtime_log.hpp"
#include "kovra/runtime/program/stdio_service.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::program {
namespace {

// The version of the pipe protocol spoken with the capture helper.
constexpr unsigned kCaptureProtocol = 12;

bool is_regular_file(const char* path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A scoped grant with the sandboxed shell and a workspace is available only where the system
// sandbox and its base profile exist.
bool app_sandbox_available() {
  return is_regular_file("/usr/bin/sandbox-exec") && is_regular_file("/System/Library/Sandbox/Profiles/bsd.sb");
}

// How long the end of the service waits for its tasks: a stopped run's tool cleanup takes up to
// 15 seconds after its one-second grace.
constexpr std::chrono::seconds kTaskEndLimit{20};

int fail(std::string_view message) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// Waits until every task of the runtime has ended; false when some did not within `limit`.
bool join_tasks(async::Runtime& runtime, std::chrono::seconds limit) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread joiner([&runtime, ended] {
    runtime.join();
    ended->set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace

json::Object build_info() {
  json::Object report;
  // A full-access grant with the shell disabled never allows the shell.
  report["macos_host_shell"] = false;
  report["macos_capture"] = true;
  report["macos_accessibility"] = true;
  report["macos_computer"] = true;
  report["macos_capture_protocol"] = kCaptureProtocol;
  report["macos_app_sandbox"] = app_sandbox_available();
  return report;
}

int run_program(int argc, char** argv) {
  // A closed output must surface as a failed write (status 74), not as a silent SIGPIPE death.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--build-info") {
    rpc::write_line(build_info());
    return 0;
  }
  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  // The other special modes come with their subsystems; until then their texts start the service
  // like any other argument.
  auto served = serve(*runtime, STDIN_FILENO);
  // The service told everything it started to stop; its tasks end before the runtime does, so no
  // thread of theirs (an HTTP transfer, say) wakes a runtime that is gone.
  const bool joined = join_tasks(*runtime, kTaskEndLimit);
  const int status = served ? 0 : fail(served.error().message);
  if (!joined) {
    // A task that would not stop still holds the runtime: end the process without destroying it.
    logging::event(logging::Level::error, json::Object{{"event", "shutdown_tasks_left"}});
    logging::flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  runtime.reset();
  logging::flush();
  return status;
}

}  // namespace kovra::runtime::program
