// Mode selection and the process's exit status.

#include "kovra/runtime/program/entry.hpp"

#include <unistd.h>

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

#include <boost/asio/post.hpp>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/heap.hpp"
#include "kovra/base/spawn.hpp"
#include "kovra/platform/accessibility_bus.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/computer/accessibility_check.hpp"
#include "kovra/runtime/computer/host_server.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/program/pack_mode.hpp"
#include "kovra/runtime/program/stdio_service.hpp"
#include "kovra/runtime/program/validate_mode.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/tools_common/permissions.hpp"
#include "kovra/tools_shell/runner.hpp"

namespace kovra::runtime::program {
namespace {

// The version of the pipe protocol spoken with the capture helper.
constexpr unsigned kCaptureProtocol = 12;

// The allocator's arenas. A turn's large buffers are made by one task thread at a time and its rows
// on the blocking pool, so two arenas keep those apart without contention to speak of; every
// arena more keeps its own free memory, and with a task thread per processor glibc would make
// one for each.
constexpr int kHeapArenas = 2;

// How long the end of the service waits for its tasks: a stopped run's tool cleanup takes up to
// 15 seconds after its one-second grace.
constexpr std::chrono::seconds kTaskEndLimit{20};

// The reaper of shell commands, also the launch guard of every other program the runtime starts,
// lives beside this program.
std::string reaper_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / "kovra-shell-reaper").string();
}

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

// The `--computer-host` mode to its exit status. A failure leaves at once: what still runs may be
// waiting for a person who will never answer.
int serve_computer_host(std::unique_ptr<async::Runtime> runtime) {
  computer::HostOptions options{STDIN_FILENO, STDOUT_FILENO, platform::accessibility_bus_answers};
  auto served = computer::serve_host(*runtime, std::move(options));
  if (!served) {
    std::fprintf(stderr, "computer host: %s\n", served.error().message.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (!join_tasks(*runtime, kTaskEndLimit)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  runtime.reset();
  return 0;
}

}  // namespace

json::Object build_info() {
  json::Object report;
  namespace permissions = tools_common::permissions;
  permissions::Host host;
  host.sandbox_available = [] { return platform::Sandbox::available(); };
  permissions::Permissions full;
  full.mode = permissions::PermissionMode::full_access;
  full.shell = permissions::ShellMode::disabled;
  // Full access runs the account's shell on the host, with the network.
  report["macos_host_shell"] = full.effective(host).shell_available(host);
  report["macos_capture"] = true;
  report["macos_accessibility"] = true;
  report["macos_computer"] = true;
  report["macos_capture_protocol"] = kCaptureProtocol;
  permissions::Permissions sandboxed;
  sandboxed.mode = permissions::PermissionMode::scoped;
  sandboxed.shell = permissions::ShellMode::sandbox;
  sandboxed.workspace = "/";
  report["macos_app_sandbox"] = sandboxed.shell_available(host);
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
  if (mode == "--shell-worker") {
    // A worker has nothing to tear down once its command ended, and its owner waits for its exit
    // to settle the process: it skips the program's exit handlers.
    const int status = tools_shell::runner::worker_main(argc, argv, reaper_program());
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Whatever the runtime starts from here on ends when the runtime does, however it ends. A shell
  // worker needs no guard: it watches its owner itself.
  programs::guard_children_with(reaper_program());
  if (mode == "--accessibility-probe") return computer::probe_main();
  if (mode == "--pack-studio") return pack_studio_main(argc, argv);
  if (mode == "--validate-studio") return validate_studio_main(argc, argv);
  // Before the first thread: an arena once made stays for the process's life. An allocator of its
  // own (a sanitizer's) refuses, and keeps what it would anyway.
  (void)heap::configure(kHeapArenas);
  std::unique_ptr<async::Runtime> runtime;
  try {
    // Until `runtime.init` has been answered, the service's one task thread is enough: the
    // start itself runs on this thread.
    async::RuntimeOptions options;
    options.defer_task_threads = mode != "--computer-host";
    runtime = std::make_unique<async::Runtime>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  if (mode == "--computer-host") return serve_computer_host(std::move(runtime));
  // The service's first request opens the encrypted database: OpenSSL sets up its algorithms
  // meanwhile, while the threads start and the first line is read; the host contract the line is
  // checked against is read at the same time. Both run on the blocking pool, whose threads stay:
  // a thread of their own would end in the middle of the start, and the end of a thread flushes
  // the memory map on every processor the program runs on.
  boost::asio::post(runtime->blocking_executor(), crypto::load_page_algorithms);
  boost::asio::post(runtime->blocking_executor(), rpc::prepare_request_checks);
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
