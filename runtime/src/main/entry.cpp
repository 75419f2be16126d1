// Mode selection and the process's exit status.

#include "kovra/runtime/program/entry.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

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

int fail(std::string_view message) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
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
  runtime->stop();
  logging::flush();
  if (!served) return fail(served.error().message);
  return 0;
}

}  // namespace kovra::runtime::program
