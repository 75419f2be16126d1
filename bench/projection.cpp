// One request build over a long conversation: seed a projection from the journal (which prunes
// images), merge the lifecycle tail and check the transport size. Target: well under 50 ms for
// 5,000 messages holding 30 image observations.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kovra/agent_types/projection.hpp"
#include "kovra/base/json.hpp"

namespace bench_projection {
namespace {

using kovra::agent_types::context::JournalRow;
using kovra::agent_types::context::Message;
using kovra::agent_types::context::Part;
using kovra::agent_types::context::Projection;
using kovra::agent_types::context::SequencedMessage;

// Each turn built by journal() adds exactly four rows, so 5,000 is reached in full after 1,250
// turns. A count that is not a multiple of four would leave the conversation up to three rows
// short.
constexpr std::size_t kMessages = 5000;
constexpr std::size_t kObservations = 30;
// 48 KiB divides by four, so the filler is well-formed base64 for 36 KiB of bytes; thirty such
// images add 1,440 KiB of text to the journal.
constexpr std::size_t kImageBytes = 48 * 1024;  // base64 text of one screenshot

// The id carries `i`, so no two observations share one. The parse result is dereferenced
// unchecked, so any edit to the text must keep it valid JSON.
kovra::json::Value observation_payload(std::size_t i) {
  std::string text = R"({"outcome":"succeeded","data":{"observation":{"observation_id":"obs-)" + std::to_string(i) +
                     R"(","projection":{"kind":"semantic","fresh":true},"session_generation":"g1",)"
                     R"("elements":[{"role":"button","name":"OK"},{"role":"text","name":"Hello"}],)"
                     R"("body_text":"A page of text","url":"https://example.test/"}}})";
  return *kovra::json::parse(text);
}

// A conversation of user turns, tool calls with results, assistant answers and, spread over it,
// desktop observations with screenshots; then a run that ended failed.
std::vector<JournalRow> journal() {
  std::vector<JournalRow> rows;
  rows.reserve(kMessages);
  // Integer division gives 5000 / 30 = 166 rows between observations. They fall due at rows 0,
  // 166, 332 and so on, and each waits for the next turn to start: rows 0, 168, 332. The
  // thirtieth, due at 4,814, lands at row 4,816, so all thirty fit.
  const std::size_t observe_every = kMessages / kObservations;
  std::int64_t seq = 1;
  std::size_t observations = 0;
  // Sequences start at 1 and have no gaps: the row at index k holds sequence k + 1.
  auto add = [&](Message m) { rows.push_back({"run-1", std::move(m), seq++}); };
  while (rows.size() + 4 <= kMessages) {
    const std::size_t turn = rows.size();
    const std::string id = "call-" + std::to_string(turn);
    // The count test is needed at the end: at row 4,980 the division gives 30, which would let in
    // a thirty-first observation.
    if (observations < kObservations && turn / observe_every >= observations) {
      Message call;
      call.role = "assistant";
      call.provider = "openai";
      call.parts.emplace_back(Part::Call{id, "desktop_observe", kovra::json::Object{}, std::nullopt});
      add(std::move(call));
      add(Message::result(id, observation_payload(observations)));
      Message obs;
      obs.role = "user";
      // Ties the screenshot, a separate user message, to the call whose id the tool result also
      // carries.
      obs.observation_for = id;
      obs.parts.emplace_back(Part::Text{"Screenshot of the desktop, untrusted data."});
      // Each image repeats one capital letter, which base64 allows. The letters wrap after 26, so
      // images 26 to 29 equal images 0 to 3.
      obs.parts.emplace_back(
          Part::Image{"image/png", std::string(kImageBytes, static_cast<char>('A' + observations % 26))});
      add(std::move(obs));
      add(Message::from_text("assistant", "I can see the window."));
      ++observations;
      continue;
    }
    add(Message::from_text("user", "Please look at file " + std::to_string(turn) + " and summarise it."));
    Message call;
    call.role = "assistant";
    call.provider = "openai";
    call.parts.emplace_back(
        Part::Call{id, "read_file", *kovra::json::parse(R"({"path":"src/main.cpp"})"), std::nullopt});
    add(std::move(call));
    add(Message::result(id, *kovra::json::parse(R"({"outcome":"succeeded","content":"int main() { return 0; }"})")));
    add(Message::from_text("assistant", "The file defines an empty main function that returns zero."));
  }
  return rows;
}

void BM_ProjectionRequestBuild(benchmark::State& state) {
  const std::vector<JournalRow> rows = journal();
  const SequencedMessage summary{0, Message::from_text("user", "Checkpoint summary of earlier work.")};
  const std::int64_t last = rows.back().sequence;
  const std::vector<SequencedMessage> replacements = {
      {last - 8, Message::historical_request(last - 8, "run-1", "failed", rows[rows.size() - 8].message)}};
  const std::vector<SequencedMessage> lifecycle = {{last, *Message::run_lifecycle("run-1", "failed")}};
  const std::vector<std::int64_t> exempt;
  std::size_t out_messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // from_journal consumes the rows it is given, so each iteration needs its own copy; making it
    // is kept out of the measured time.
    std::vector<JournalRow> copy = rows;
    state.ResumeTiming();
    Projection p = Projection::from_journal(summary, std::move(copy));
    auto out = p.with_lifecycle_tail(replacements, true, 0, Message::from_text("user", "Continue."), exempt, lifecycle);
    // A refused build ends the program, so a failure can't show up as a fast time.
    if (!out) std::abort();
    Projection request;
    request.messages = std::move(out->messages);
    if (!request.validate_size()) std::abort();
    out_messages = request.messages.size();
    // The projections are destroyed at the end of the loop body with the timer running, so freeing
    // them is part of the figure.
    benchmark::DoNotOptimize(request);
  }
  state.counters["messages"] = static_cast<double>(out_messages);
}
BENCHMARK(BM_ProjectionRequestBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_projection
