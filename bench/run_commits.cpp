// What the runtime writes to disk before a turn reaches the provider: runs started the way the app
// starts them (`run.start`, through the submission and the run's admission) on the encrypted state
// database with its history index feeder, against the loopback provider. Counted: the syncs the
// process asked of the disk from the start to the moment the provider had read the request (each
// synced commit costs at least one), and the time that took. Aim: at most 4 synced commits and
// under 10 ms before the provider request. Also counted: the processor time the whole process
// spent meanwhile (every thread), which tells work on the way apart from waiting on it, and the
// store jobs run on the way (each a hand-off to the pool and back).
//
// The same turn at 100, 1,000 and 10,000 messages of history (written with the store's own
// transcript writer, compacted once by the run that follows): a turn's way to its request should
// not grow with the conversation. And a run start's admission, the time the run-start gate is held
// before its reply: 50 starts sent at once, each retried at once on "device_busy", should all be
// running within 1 s.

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
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "support/fake_provider.hpp"

namespace bench_run_commits {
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
              R"(","status":"completed","output":[{"type":"message","id":"m","role":"assistant",)"
              R"("content":[{"type":"output_text","text":")" +
              text + R"(","annotations":[]}]}],"usage":{"input_tokens":5,"output_tokens":2}}})"};
}

// The summary a compaction asks for, as the model writes it.
std::vector<std::string> summary_answer() {
  return answer("resp_s", R"({\"goal\":\"Answer the questions\",\"constraints_and_decisions\":[],)"
                          R"(\"completed\":[],\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                          R"(\"exact_details_and_refs\":[]})");
}

bool is_summary(const RecordedRequest& request) {
  return request.body.find("Keep the complete JSON within an estimated budget of") != std::string::npos;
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

using Subsystems = std::shared_ptr<const runtime::session::Subsystems>;

// The runtime's services over a fresh encrypted database, as `runtime.init` assembles the parts a
// run touches, with a managed session whose endpoint is the loopback provider.
std::shared_ptr<runtime::services::RuntimeServices> services_over(const std::filesystem::path& dir,
                                                                  async::Runtime& runtime,
                                                                  const FakeProvider& provider) {
  auto opened = runtime::program::open_state_database(dir / "state.sqlite", crypto::SecretBuffer(kovra::bench::kKey),
                                                      {}, runtime::store::history_index::schema_hooks());
  check(opened.has_value(), "open the state database");
  auto services = runtime::program::assemble_services({dir, runtime.blocking_executor(), runtime.executor(),
                                                       std::make_shared<runtime::store::Store>(std::move(*opened)),
                                                       runtime.lane_executor()});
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
                       const Subsystems& subsystems, runtime::protocol::RunStartParams params) {
  auto reply = runtime.block_on(runtime::session::start_submission(std::move(params), services, subsystems));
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
  auto subsystems = runtime::program::assemble_subsystems(services, runtime.executor());
  provider.push(FakeReply::events(answer("resp_0", "Hi")));
  provider.push(FakeReply::events(answer("resp_t", R"({\"title\":\"Bench\"})")));
  const std::string conversation_id = run_to_end(runtime, services, subsystems, start_params(0, ""));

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
    const std::size_t requests_before = provider.request_count();
    const auto sent = Clock::now();
    run_to_end(runtime, services, subsystems, start_params(n, conversation_id));
    const auto received = provider.requests_since(requests_before).back().received;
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

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

constexpr const char* kLine = ": one line of a long conversation, about as long as a person's short question.";

// `count` one-line messages in the shape the program writes them: each question the person's
// request of a run of its own, its answer the model's message in that run, which then completes.
// All of it in one transaction, through the store's own writers, with the first run's settings.
void fill_history(async::Runtime& runtime, const std::shared_ptr<runtime::services::RuntimeServices>& services,
                  const std::string& conversation_id, const std::string& first_run_id, int count) {
  auto write = [conversation_id, first_run_id, count](runtime::store::Store::Locked& store) -> Result<void> {
    auto& db = store.connection();
    runtime::store::RunOptions options;
    KOVRA_TRY(options.settings, runtime::store::run_settings(db, first_run_id));
    KOVRA_TRY(options.permissions, runtime::store::run_permissions(db, first_run_id));
    for (int i = 0; i + 1 < count; i += 2) {
      const std::string question = "Question number " + std::to_string(i) + kLine;
      // Request ids are unique across the store, so they name the conversation too.
      const std::string request = "history-" + conversation_id + "-" + std::to_string(i);
      KOVRA_TRY(const auto run,
                runtime::store::start_run(store, conversation_id, request, "history", question, options, {}));
      json::Object part;
      part["kind"] = "text";
      part["text"] = "Answer number " + std::to_string(i + 1) + kLine;
      json::Array parts;
      parts.emplace_back(std::move(part));
      json::Object message;
      message["role"] = "assistant";
      message["parts"] = std::move(parts);
      auto appended = runtime::store::append_transcript(db, conversation_id, run.run_id, "message", message);
      if (!appended) return std::move(appended).error();
      KOVRA_TRY_VOID(runtime::store::finish_run(store, run.run_id, "completed"));
    }
    return {};
  };
  auto done = runtime.block_on(runtime::store::run_job(runtime::services::store_jobs(*services),
                                                       runtime::store::JobKind::transaction, std::move(write)));
  check(done.has_value(), "fill the history");
}

// Every model request of a history benchmark: a compaction's summary request gets its summary, any
// other request an answer, and a turn's request notes when it came.
struct RequestTimes {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> jobs_at_request{0};
  std::atomic<double> cpu_at_request{0};
  std::chrono::steady_clock::time_point at_request;
  std::size_t request_bytes = 0;
  std::atomic<int> summaries{0};
};

void push_answer(FakeProvider& provider, const std::shared_ptr<RequestTimes>& times,
                 const std::shared_ptr<runtime::services::RuntimeServices>& services) {
  provider.push([times, services](const RecordedRequest& request) {
    if (is_summary(request)) {
      times->summaries += 1;
      return FakeReply::events(summary_answer());
    }
    if (times->armed.exchange(false)) {
      times->jobs_at_request = services->store->jobs_run();
      times->cpu_at_request = process_cpu_ms();
      times->at_request = request.received;
      times->request_bytes = request.body.size();
    }
    return FakeReply::events(answer("resp_h", "Done"));
  });
}

// A conversation of `messages` messages, compacted by a run over it as a long conversation is.
std::string long_conversation(async::Runtime& runtime,
                              const std::shared_ptr<runtime::services::RuntimeServices>& services,
                              const Subsystems& subsystems, FakeProvider& provider,
                              const std::shared_ptr<RequestTimes>& times, int messages, int& n) {
  provider.push(FakeReply::events(answer("resp_0", "Hi")));
  provider.push(FakeReply::events(answer("resp_t", R"({\"title\":\"Bench\"})")));
  auto reply = runtime.block_on(runtime::session::start_submission(start_params(n++, ""), services, subsystems));
  check(reply.has_value() && reply->is_object(), "run.start");
  const std::string conversation_id(reply->at("conversation_id").as_string());
  const std::string run_id(reply->at("run_id").as_string());
  runtime.block_on(runtime::session::wait_run_finished(services, run_id));
  fill_history(runtime, services, conversation_id, run_id, std::max(0, messages - 2));
  // A long history takes several summary rounds, one request each; what is left over answers
  // the turns that follow.
  for (int i = 0; i < 16; ++i) push_answer(provider, times, services);
  run_to_end(runtime, services, subsystems, start_params(n++, conversation_id));
  return conversation_id;
}

void BM_TurnAtHistoryLength(benchmark::State& state) {
  QuietLines quiet;
  FakeProvider provider;
  kovra::bench::Folder folder;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = services_over(folder.path(), runtime, provider);
  auto subsystems = runtime::program::assemble_subsystems(services, runtime.executor());
  auto times = std::make_shared<RequestTimes>();
  int n = 0;
  const std::string conversation_id =
      long_conversation(runtime, services, subsystems, provider, times, static_cast<int>(state.range(0)), n);
  std::vector<double> to_request, admitted, jobs, bytes, cpu;
  int failed_turns = 0;
  for (auto _ : state) {
    push_answer(provider, times, services);
    push_answer(provider, times, services);
    const std::size_t before = provider.request_count();
    const auto jobs_before = services->store->jobs_run();
    times->armed = true;
    const double cpu_before = process_cpu_ms();
    const auto sent = Clock::now();
    auto reply =
        runtime.block_on(runtime::session::start_submission(start_params(n++, conversation_id), services, subsystems));
    const auto replied = Clock::now();
    check(reply.has_value() && reply->is_object(), "run.start");
    runtime.block_on(runtime::session::wait_run_finished(services, std::string(reply->at("run_id").as_string())));
    check(provider.request_count() > before, "a request");
    // A turn whose run ended before its request (a failed compaction) is counted, not timed.
    if (times->armed.exchange(false)) {
      failed_turns += 1;
      state.SetIterationTime(0);
      continue;
    }
    const auto received = times->at_request;
    bytes.push_back(static_cast<double>(times->request_bytes));
    to_request.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
    admitted.push_back(std::chrono::duration<double, std::milli>(replied - sent).count());
    jobs.push_back(static_cast<double>(times->jobs_at_request.load() - jobs_before));
    cpu.push_back(times->cpu_at_request.load() - cpu_before);
    state.SetIterationTime(std::chrono::duration<double>(received - sent).count());
  }
  state.counters["start_to_request_ms"] = median_of(to_request);
  state.counters["run_start_reply_ms"] = median_of(admitted);
  state.counters["store_jobs_to_request"] = median_of(jobs);
  state.counters["cpu_to_request_ms"] = median_of(cpu);
  state.counters["summary_requests"] = times->summaries.load();
  state.counters["request_bytes"] = median_of(bytes);
  state.counters["turns_without_request"] = failed_turns;
  services.reset();
  runtime.join();
}
BENCHMARK(BM_TurnAtHistoryLength)
    ->Apply([](benchmark::internal::Benchmark* b) {
      b->Arg(100);
      b->Arg(1000);
      if (!kovra::bench::quick()) b->Arg(10000);
    })
    ->Iterations(kovra::bench::sized(10, 4))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Starts a run, sent again at once while the gate answers "device_busy"; answers the run's id, or
// nothing when the start failed otherwise.
// A start's admitted attempt: the run, and how long that attempt took (it holds the run-start
// gate from its first step to its reply, so this is the gate's hold, give or take the submission's
// own steps).
struct Admitted {
  std::string run;
  double admission_ms = 0;
};

async::Task<Admitted> start_retrying(runtime::protocol::RunStartParams params,
                                     std::shared_ptr<runtime::services::RuntimeServices> services,
                                     Subsystems subsystems, std::atomic<int>& refused) {
  for (;;) {
    const auto attempt = Clock::now();
    auto reply = co_await runtime::session::start_submission(params, services, subsystems);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - attempt).count();
    if (reply) co_return Admitted{std::string(reply->at("run_id").as_string()), took};
    if (reply.error().code != "device_busy") co_return Admitted{};
    refused += 1;
    // The client's next attempt arrives as a new request, dispatched after what already waits.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

// 50 conversations of 1,000 messages started at once; a start the gate refuses with "device_busy"
// is sent again at once, as a client that retries does. Reported: the time until all 50 runs
// were admitted, the starts refused on the way, and the admitted attempts' median and longest
// time (each holds the gate throughout); and before them the admission of one start alone.
void BM_ManyStartsAtOnce(benchmark::State& state) {
  QuietLines quiet;
  FakeProvider provider;
  kovra::bench::Folder folder;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = services_over(folder.path(), runtime, provider);
  auto subsystems = runtime::program::assemble_subsystems(services, runtime.executor());
  auto times = std::make_shared<RequestTimes>();
  const int count = kovra::bench::sized(50, 10);
  int n = 0;
  std::vector<std::string> conversations;
  const int messages = kovra::bench::sized(1000, 200);
  for (int i = 0; i < count; ++i) {
    conversations.push_back(long_conversation(runtime, services, subsystems, provider, times, messages, n));
  }
  std::atomic<int> refused{0};
  double all_running_ms = 0;
  std::vector<double> admissions;
  double alone_ms = 0;
  for (auto _ : state) {
    // One start with nothing else running: the admission's own cost at this length.
    for (int i = 0; i < 2; ++i) push_answer(provider, times, services);
    auto single =
        runtime.block_on(start_retrying(start_params(n++, conversations.front()), services, subsystems, refused));
    check(!single.run.empty(), "run.start alone");
    alone_ms = single.admission_ms;
    runtime.block_on(runtime::session::wait_run_finished(services, single.run));
    for (int i = 0; i < 2 * count; ++i) push_answer(provider, times, services);
    std::vector<async::JoinHandle<Admitted>> starts;
    const auto sent = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto params = start_params(n++, conversations[static_cast<std::size_t>(i)]);
      starts.push_back(
          async::spawn(runtime.executor(), start_retrying(std::move(params), services, subsystems, refused)));
    }
    std::vector<Admitted> admitted;
    for (auto& start : starts) admitted.push_back(start.join_blocking()->value());
    all_running_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    for (const auto& one : admitted) {
      check(!one.run.empty(), "run.start");
      admissions.push_back(one.admission_ms);
      runtime.block_on(runtime::session::wait_run_finished(services, one.run));
    }
    state.SetIterationTime(all_running_ms / 1e3);
  }
  std::sort(admissions.begin(), admissions.end());
  state.counters["all_running_ms"] = all_running_ms;
  state.counters["device_busy_refusals"] = refused.load();
  state.counters["admission_median_ms"] = admissions[admissions.size() / 2];
  state.counters["admission_max_ms"] = admissions.back();
  state.counters["admission_alone_ms"] = alone_ms;
  services.reset();
  runtime.join();
}
BENCHMARK(BM_ManyStartsAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_run_commits
