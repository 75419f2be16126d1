// What the runtime writes to disk before a turn reaches the provider: runs started the way the app
// starts them (`run.start`, through the submission and the run's admission) on the encrypted state
// database with its history index feeder, against the loopback provider. Counted: the syncs the
// process asked of the disk from the start to the moment the provider had read the request (each
// synced commit costs at least one), and the time that took. Aim: at most 4 synced commits and
// under 10 ms before the provider request. Also counted: the processor time the whole process
// spent meanwhile (every thread), which tells work on the way apart from waiting on it, and the
// store jobs run on the way (each a hand-off to the pool and back).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sqlite_crypt.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "support/fake_provider.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;
using kovra::bench::check;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

std::vector<std::string> answer(const std::string& id, const std::string& text) {
  return {R"({"type":"response.created","response":{"id":")" + id + R"(","status":"in_progress","output":[]}})",
          R"({"type":"response.completed","response":{"id":")" + id +
              R"(","status":"completed","output":[{"type":"message","id":"m","role":"assistant","content":[{"type":"output_text","text":")" +
              text + R"(","annotations":[]}]}],"usage":{"input_tokens":5,"output_tokens":2}}})"};
}

// Processor time of every thread of the process so far.
double process_cpu_ms() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

std::string request_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The runtime's services over a fresh encrypted database, as `runtime.init` assembles the parts a
// run touches, with a managed session whose endpoint is the loopback provider.
std::shared_ptr<runtime::services::RuntimeServices> services_over(const std::filesystem::path& dir,
                                                                  async::Runtime& runtime, const FakeProvider& provider) {
  auto opened = runtime::program::open_state_database(dir / "state.sqlite", crypto::SecretBuffer(kovra::bench::kKey), {},
                                                    runtime::store::history_index::schema_hooks());
  check(opened.has_value(), "open the state database");
  auto services = runtime::program::assemble_services({dir, runtime.blocking_executor(), runtime.executor(),
                                                       std::make_shared<runtime::store::Store>(std::move(*opened))});
  auto feeder = runtime::store::history_index::start_feeder(services->store);
  check(feeder.has_value(), "history index feeder");
  services->history_index = std::move(*feeder);
  services->run_control.files_directory.set(dir / "files");
  runtime::services::ManagedSession session;
  session.endpoint = provider.base_url();
  session.token = crypto::SecretBuffer(std::string(64, 'b'));
  session.business_id = 7;
  session.models["gpt-test"] = "openai";
  services->credentials.set_managed_session(std::move(session));
  return services;
}

runtime::protocol::RunStartParams start_params(int n, const std::string& conversation_id) {
  runtime::protocol::RunStartParams params;
  agent_types::settings::Settings settings;
  settings.provider = "kovra";
  settings.model = "gpt-test";
  settings.context_window = 128000;
  params.settings = settings;
  params.permissions.version = 3;
  params.permissions.revision = 1;
  params.permissions.mode = runtime::protocol::PermissionMode::supervised;
  params.client_request_id = request_id(n);
  params.prompt = "Turn " + std::to_string(n);
  if (!conversation_id.empty()) params.conversation_id = conversation_id;
  return params;
}

// One run to its end; answers its conversation.
std::string run_to_end(async::Runtime& runtime, const std::shared_ptr<runtime::services::RuntimeServices>& services,
                       runtime::protocol::RunStartParams params) {
  auto reply = runtime.block_on(runtime::session::start_submission(std::move(params), services));
  check(reply.has_value() && reply->is_object(), "run.start");
  runtime.block_on(runtime::session::wait_run_finished(services, std::string(reply->at("run_id").as_string())));
  return std::string(reply->at("conversation_id").as_string());
}

// The event lines the runs write go nowhere, not into the benchmark's report.
class QuietLines {
 public:
  QuietLines() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) { runtime::rpc::redirect_output_for_tests(fd_); }
  ~QuietLines() {
    runtime::rpc::redirect_output_for_tests(-1);
    ::close(fd_);
  }
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;

 private:
  int fd_;
};

void BM_TurnToProviderRequest(benchmark::State& state) {
  QuietLines quiet;
  FakeProvider provider;
  kovra::bench::Folder folder;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = services_over(folder.path(), runtime, provider);
  provider.push(FakeReply::events(answer("resp_0", "Hi")));
  provider.push(FakeReply::events(answer("resp_t", R"({\"title\":\"Bench\"})")));
  const std::string conversation_id = run_to_end(runtime, services, start_params(0, ""));

  std::vector<double> syncs, jobs, to_request, cpu;
  int n = 1;
  for (auto _ : state) {
    std::atomic<std::uint64_t> at_request{0};
    std::atomic<std::uint64_t> jobs_at_request{0};
    std::atomic<double> cpu_at_request{0};
    provider.push([&at_request, &jobs_at_request, &cpu_at_request, &services, n](const RecordedRequest&) {
      at_request = sqlite::crypt_sync_count();
      jobs_at_request = services->store->jobs_run();
      cpu_at_request = process_cpu_ms();
      return FakeReply::events(answer("resp_" + std::to_string(n), "Done"));
    });
    const auto before = sqlite::crypt_sync_count();
    const auto jobs_before = services->store->jobs_run();
    const double cpu_before = process_cpu_ms();
    const auto sent = Clock::now();
    run_to_end(runtime, services, start_params(n, conversation_id));
    const auto received = provider.requests().back().received;
    syncs.push_back(static_cast<double>(at_request.load() - before));
    jobs.push_back(static_cast<double>(jobs_at_request.load() - jobs_before));
    cpu.push_back(cpu_at_request.load() - cpu_before);
    to_request.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
    state.SetIterationTime(std::chrono::duration<double>(received - sent).count());
    ++n;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["syncs_to_request"] = median(syncs);
  state.counters["most_syncs_to_request"] = syncs.empty() ? 0.0 : *std::max_element(syncs.begin(), syncs.end());
  state.counters["start_to_request_ms"] = median(to_request);
  state.counters["store_jobs_to_request"] = median(jobs);
  state.counters["cpu_to_request_ms"] = median(cpu);
  services.reset();
  runtime.join();
}
BENCHMARK(BM_TurnToProviderRequest)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
