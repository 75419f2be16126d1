// One model turn through the runtime's model port against the loopback provider answering at
// once, beside the same turn through the model layer alone: the difference is what the port adds
// (client and snapshot checks, the run's activity rows and events, the usage row) on the encrypted
// state database.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/agent_model/attempts.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "support/fake_provider.hpp"

namespace bench_model_port_call {
namespace {

using namespace kovra;
using namespace kovra::runtime;

// Both benchmarks send the same one-message request to a fake provider, queue one scripted reply
// before each call and block until the call ends, so their times can be compared. The first builds
// the client target by hand. The second goes through a port that obtains its client from the
// credentials class here, which ignores the provider name and always points at the fake endpoint.
// The port also needs a seeded conversation and run in the database, and its output redirected,
// before the first call.
class OneKey final : public model_port::PortCredentials {
 public:
  explicit OneKey(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  std::optional<crypto::SecretBuffer> api_key(std::string_view) const override {
    return crypto::SecretBuffer(std::string_view("sk-bench"));
  }
  // Constant, so every turn of the benchmark sees the same credentials revision.
  std::uint64_t revision() const override { return 1; }
  std::optional<services::ManagedSession> managed_session() const override { return std::nullopt; }
  Result<agent_model::provider::Client> make_client(std::string_view, crypto::SecretBuffer key) const override {
    return agent_model::provider::client_for(std::move(key), endpoint_);
  }

 private:
  std::string endpoint_;
};

// A complete stream in three records: the text of the single delta, "Done.", is repeated in the
// completed response, which also carries the token usage (10 in, 2 out).
testing::FakeReply answer() {
  return testing::FakeReply::events({
      R"({"type":"response.created","response":{"id":"resp_b","status":"in_progress","output":[]}})",
      R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"Done."})",
      R"({"type":"response.completed","response":{"id":"resp_b","status":"completed","output":[{"type":"message",)"
      R"("id":"m","role":"assistant","content":[{"type":"output_text","text":"Done.","annotations":[]}]}],)"
      R"("usage":{"input_tokens":10,"output_tokens":2}}})",
  });
}

// Provider and model match the run row seeded in BM_TurnThroughThePort.
agent_core::ports::ModelRequest request() {
  agent_core::ports::ModelRequest r;
  r.settings.provider = "openai";
  r.settings.model = "my-own-model";
  r.messages.push_back(agent_types::context::Message::from_text("user", "Go."));
  return r;
}

// Accepts every event and drops it, so a turn is never stopped by its sink and event handling adds
// next to nothing to the time.
agent_core::ports::ModelEventSink discard() {
  return [](agent_core::ports::ModelEvent) -> Result<void> { return ok(); };
}

void BM_TurnThroughTheModelLayer(benchmark::State& state) {
  testing::FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  auto clock = async::steady_clock(runtime.executor());
  for (auto _ : state) {
    // One reply is queued per iteration because each turn makes its own request to the provider.
    provider.push(answer());
    // The inputs are rebuilt in each iteration because the call below takes them by move.
    agent_model::model::CallInputs in;
    in.messages = request().messages;
    in.request_id = "5b0d6f4e-8c1a-4f7e-9a3b-2d4c6e8f0a1b";
    in.settings = request().settings;
    in.target = agent_model::ClientTarget{
        agent_model::ModelIdentity{agent_model::AdapterKind::openai_resp, "my-own-model", false}, "openai",
        provider.base_url(), crypto::SecretBuffer(std::string_view("sk-bench"))};
    agent_model::model::AttemptOptions options{false, clock, [] { return 0u; }};
    auto done = runtime.block_on(agent_model::model::call_with_attempts(std::move(in), discard(), {}, options));
    bench::check(done.has_value(), "model layer call");
  }
}
BENCHMARK(BM_TurnThroughTheModelLayer)->Unit(benchmark::kMillisecond);

void BM_TurnThroughThePort(benchmark::State& state) {
  bench::Folder folder;
  // Output written through the rpc writer goes to /dev/null, which keeps it out of the benchmark's
  // own report.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  rpc::redirect_output_for_tests(null_fd, [] {});
  auto opened = program::open_state_database(folder.path() / "state.sqlite", crypto::SecretBuffer(bench::kKey));
  bench::check(opened.has_value(), "open state database");
  auto db = std::make_shared<store::Store>(std::move(opened).value());
  {
    // The lock lives only in this block, so it is released before the port starts using the store.
    auto locked = lock_for_test(*db);
    // The ids 'c' and 'r' are the ones the port is created with below, and the conversation is
    // inserted before the run that names it.
    bench::check(locked.connection()
                     .exec("INSERT INTO conversations VALUES('c','t','x','x',NULL);"
                           "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                           "created_at) VALUES('r','c','q','f','running','openai','my-own-model','x');")
                     .has_value(),
                 "seed run");
  }
  testing::FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  // Created once, outside the timed loop: all iterations share one port, one run and one database,
  // so what the turns write accumulates under run 'r'.
  auto port = model_port::ModelPort::create(
      model_port::PortServices{store::line_jobs(db, runtime.blocking_executor()),
                               std::make_shared<OneKey>(provider.base_url()), async::steady_clock(runtime.executor()),
                               [] { return 0u; }},
      "c", "r", std::nullopt);
  for (auto _ : state) {
    provider.push(answer());
    auto done = runtime.block_on(port->call_with_new_id(request(), discard(), {}));
    bench::check(done.has_value(), "port call");
  }
  // The writer is taken off the descriptor before it is closed, so that it cannot write to a
  // closed or reused number.
  rpc::redirect_output_for_tests(-1);
  ::close(null_fd);
}
BENCHMARK(BM_TurnThroughThePort)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_model_port_call
