// kovra-studio-worker: runs one Studio core written in JavaScript and serves it to the runtime as
// an MCP server over its standard streams, one JSON-RPC object per line. With --check it only
// loads the core and prints one line naming its actions or why it did not load. With --store-job
// it runs no core: it carries out one job of the runtime's on a Studio's stores (store_job.hpp).

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core.hpp"
#include "data_limit.hpp"
#include "environment.hpp"
#include "host_api.hpp"
#include "kovra/base/unicode.hpp"
#include "malloc_budget.hpp"
#include "memory_recovery.hpp"
#include "request_loop.hpp"
#include "store_job.hpp"
#include "tools_call.hpp"
#include "watchdog.hpp"
#include "worker_state.hpp"

namespace kovra::studio_worker {
namespace {

namespace host = studio_worker_host;

// The runtime's own --store-job is no use of a person's, so the usage line does not name it.
constexpr std::string_view kUsage = "Cách dùng: kovra-studio-worker [--check] <core.js>\n";
constexpr auto kLoadSeconds = 5;

struct Command {
  bool check = false;
  bool store_job = false;
  std::string core_path;
};

std::optional<Command> parse_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  if (std::string_view(argv[1]) == "--store-job") {
    if (argc != 2) return std::nullopt;
    return Command{false, true, {}};
  }
  if (std::string_view(argv[1]) == "--check") {
    if (argc < 3) return std::nullopt;
    return Command{true, false, argv[2]};
  }
  return Command{false, false, argv[1]};
}

Result<std::string> read_core(const std::string& path) {
  auto fail = [&](std::string_view why) {
    return Error::coded("studio_worker_start", "Không đọc được " + path + ": " + std::string(why));
  };
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(std::strerror(errno));
  std::string text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) return fail(std::strerror(error));
  if (!unicode::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// How long the core's load may take. A test build may set it (KOVRA_TEST_WORKER_LOAD_MS): a test of
// what ends a load that fills memory lengthens it, so that the bound it checks, not the machine's
// speed, decides how the load ends.
std::chrono::milliseconds load_time() {
#ifdef KOVRA_WORKER_TEST_HOOKS
  if (const char* ms = std::getenv("KOVRA_TEST_WORKER_LOAD_MS")) return std::chrono::milliseconds(std::atol(ms));
#endif
  return std::chrono::seconds(kLoadSeconds);
}

// Steps 3 to 9 of the start: the core file, the environment, the engine, the load.
Result<void> start(WorkerState& state, const Command& command) {
  auto core = read_core(command.core_path);
  if (!core) return core.error();
  if (auto bound = read_bindings(state.bindings, &state.deadline); !bound) return bound.error();
  configure_allocator();
  EngineLimits limits;
  limits.collection_began = collection_began;
  limits.collection_ended = collection_ended;
  auto engine = Engine::create(limits, [&state] { return !state.deadline.passed(); });
  if (!engine) return engine.error();
  state.engine = std::move(*engine);
  if (auto limited = limit_data_size(); !limited) return limited.error();
  state.deadline.set_in(load_time());
  auto loaded = load_core(*state.engine, host_members(state), *core);
  state.deadline.unset();
  state.last_words.disarm();
  if (!loaded.ok) {
    if (loaded.failure.stopped) host::rollback_open_transactions(state.bindings.stores);
    return Error::coded("studio_worker_start", loaded.failure.text);
  }
  return {};
}

json::Object failed_check(std::string_view failure) {
  json::Object line;
  line["ok"] = false;
  line["error"] = std::string(first_line(failure));
  return line;
}

void print_check(host::LineSink& out, const Result<void>& started, WorkerState& state) {
  if (!started) {
    host::write_value(out, failed_check(started.error().message));
    return;
  }
  json::Object line;
  line["ok"] = true;
  line["tools"] = declared_actions(*state.engine);
  host::write_value(out, line);
}

// A load stuck past its deadline fails as one the interrupt stopped.
void arm_load_words(WorkerState& state, bool check) {
  if (check) {
    state.last_words.arm(json::to_string(failed_check(kInterruptedText)), {}, 1);
  } else {
    state.last_words.arm({}, std::string(kInterruptedText) + "\n", 1);
  }
}

// Stores first, then the engine: a process that left with the engine alive crashed on its way out.
void tear_down(WorkerState& state) {
  state.bindings.stores.clear();
  state.engine.reset();
}

int run(int argc, char** argv) {
  auto command = parse_command(argc, argv);
  if (!command) {
    (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    return 2;
  }
  // A runtime that went away must not kill the worker on its next write.
  std::signal(SIGPIPE, SIG_IGN);
  host::FdLineSource input(STDIN_FILENO);
  host::FdLineSink output(STDOUT_FILENO);
  if (command->store_job) return run_store_job(input, output);
  WorkerState state(input, output);
#ifdef KOVRA_WORKER_TEST_HOOKS
  if (const char* ms = std::getenv("KOVRA_TEST_WORKER_ACTION_MS"))
    state.action_time = std::chrono::milliseconds(std::atol(ms));
  if (const char* ms = std::getenv("KOVRA_TEST_WORKER_STUCK_MS")) {
    state.stuck_grace = std::chrono::milliseconds(std::atol(ms));
  }
#endif
  int status = 0;
  {
    Watchdog watchdog(
        state.deadline,
        [&state] {
          if (state.engine) state.engine->request_interrupt();
        },
        state.stuck_grace, [&state] { state.last_words.say_and_exit(*state.output); });
    arm_load_words(state, command->check);
    auto started = start(state, *command);
    if (command->check) {
      print_check(output, started, state);
      status = started ? 0 : 1;
    } else if (!started) {
      std::string text = started.error().message + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      status = 1;
    } else {
      serve(state);
      if (state.ending) status = kExitOutOfMemory;
    }
  }
  tear_down(state);
  return status;
}

}  // namespace
}  // namespace kovra::studio_worker

int main(int argc, char** argv) { return kovra::studio_worker::run(argc, argv); }
