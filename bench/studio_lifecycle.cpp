// The Studio list and the start-up reconciliation with 50 installed Studios, over stdio against the
// built runtime program. Each Studio ships one skill, so every start reads and hashes 50 skill
// folders against their integrity records and registers them again; `studio.list` parses every
// stored manifest and reads each install's trust, settings and draft.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_lifecycle {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// The list benchmark compares the length of each reply with this same count, so the number
// installed and the number expected cannot drift apart. The benchmark names say 50 even when the
// smaller size is in use.
const std::size_t kInstalls = kovra::bench::sized<std::size_t>(50, 10);

// Reads lines until one carries the given id and drops the rest, including replies to other
// requests. Callers therefore send one request and wait for its reply before sending the next.
// When no further line comes, the result is a JSON null, which `answered` counts as a failure.
json::Value reply_to(e2e::RuntimeProcess& program, const std::string& id) {
  while (auto line = program.read_reply(300s)) {
    if (line->is_object() && line->as_object().contains("id") && line->at("id") == json::Value(id)) return *line;
  }
  return nullptr;
}

bool answered(const json::Value& reply) { return reply.is_object() && reply.as_object().contains("result"); }

// A data folder holding 50 installs, made once through `studio.package.install`.
struct Installed {
  // Runs once for both benchmarks, with a runtime of its own that has exited before either of them
  // starts another on the same data folder.
  Installed() {
    e2e::RuntimeProcess program;
    program.send(e2e::request("init", "runtime.init", e2e::init_params(data.path())));
    reply_to(program, "init");
    for (std::size_t i = 0; i < kInstalls; ++i) {
      const std::string name = "s" + std::to_string(i);
      // The name makes each Studio a separate install: for i = 3 the id is com.example.s3 and the
      // title "Studio s3".
      auto files = ts::minimal_studio(
          R"({"contract":1,"id":"com.example.)" + name + R"(","name":{"en":"Studio )" + name +
          R"("},"version":"1.0.0","skills":["skills/guide"],)"
          R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
          R"("settings":[{"type":"boolean","key":"on","title":{"en":"On"},"default":true}]})");
      files.emplace("skills/guide/SKILL.md", "---\nname: guide\ndescription: Guides.\n---\nSteps.\n");
      // This file gives the start-up hashing some weight: 64 KiB in each of 50 Studios is a little
      // over 3 MiB per start.
      files.emplace("skills/guide/notes.md", std::string(64 * 1024, 'n'));
      ts::write_folder(scratch.path() / name, files);
      const fs::path file = scratch.path() / (name + ".qxstudio");
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / name).string(), file.string()});
      program.send(e2e::request(name, "studio.package.install", json::Object{{"path", file.string()}}));
      // One failed install marks the whole fixture as failed; the loop goes on, but nothing sets
      // the flag back.
      if (!answered(reply_to(program, name))) ok = false;
    }
    program.close_input();
    program.wait_exit();
  }
  e2e::TempDir scratch;
  e2e::TempDir data;
  bool ok = true;
};

// The first benchmark to call this pays for the installs, before its timed loop begins.
Installed& installed() {
  static Installed once;
  return once;
}

void BM_StudioList50(benchmark::State& state) {
  auto& fixture = installed();
  if (!fixture.ok) return state.SkipWithError("installing the Studios failed");
  e2e::RuntimeProcess program;
  program.send(e2e::request("init", "runtime.init", e2e::init_params(fixture.data.path())));
  reply_to(program, "init");
  int next = 0;
  for (auto _ : state) {
    const std::string id = "l" + std::to_string(++next);
    program.send(e2e::request(id, "studio.list", json::Object{}));
    const auto reply = reply_to(program, id);
    // A short list would be quicker to build and give a flattering figure, so the count is checked
    // too. `answered` comes first because an error reply has no `result` to look into.
    if (!answered(reply) || reply.at("result").at("items").as_array().size() != kInstalls) {
      state.SkipWithError(("studio.list failed: " + json::to_string(reply)).c_str());
      break;
    }
  }
  program.close_input();
  program.wait_exit();
}
// The work happens in the child process, so wall time is measured; this process's CPU time would
// miss it.
BENCHMARK(BM_StudioList50)->Unit(benchmark::kMillisecond)->UseRealTime();

// From starting the program to the `runtime.init` reply, which waits for the reconciliation.
void BM_StartupReconcile50(benchmark::State& state) {
  auto& fixture = installed();
  if (!fixture.ok) return state.SkipWithError("installing the Studios failed");
  for (auto _ : state) {
    e2e::RuntimeProcess program;
    program.send(e2e::request("init", "runtime.init", e2e::init_params(fixture.data.path())));
    if (!answered(reply_to(program, "init"))) {
      state.SkipWithError("runtime.init failed");
      break;
    }
    // Shutdown stays out of the figure, but it must finish here so that the next iteration's
    // program does not meet this one on the same data folder.
    state.PauseTiming();
    program.close_input();
    program.wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupReconcile50)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(5, 2))->UseRealTime();

}  // namespace
}  // namespace bench_studio_lifecycle
