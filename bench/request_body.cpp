// The request of one turn over a conversation of 500 messages, 3 of them carrying screenshots of
// 1 MB of base64 (what the planner leaves of 30 under its transport limit): composition for the
// provider, then the Responses wire codec's body, as the model layer builds them for each
// attempt. Arguments: messages, screenshots. `bytes` is the body's size.
#include <benchmark/benchmark.h>

#include "kovra/agent_model/compose.hpp"
#include "kovra/agent_model/provider_client.hpp"

namespace bench_request_body {
namespace {

using namespace kovra;
using agent_types::context::Message;
using agent_types::context::Part;

std::vector<Message> conversation(std::int64_t messages, std::int64_t images) {
  std::vector<Message> out;
  for (std::int64_t i = 1; i <= messages; ++i) {
    if (i > messages - images) {
      // Distinct screenshots: the request sends an image given twice once.
      std::string data(1'000'000, 'Q');
      data.replace(0, 8, std::to_string(10'000'000 + i).substr(0, 8));
      Message shot;
      shot.role = "user";
      shot.parts = {Part::Text{"Screenshot of the window"}, Part::Image{"image/png", std::move(data)}};
      out.push_back(std::move(shot));
      continue;
    }
    const bool user = i % 2 == 1;
    out.push_back(Message::from_text(user ? "user" : "assistant",
                                     user ? "Please look at section " + std::to_string(i) + " of the report."
                                          : "Section " + std::to_string(i) + " looks consistent."));
  }
  return out;
}

void BM_RequestBody(benchmark::State& state) {
  const auto messages = conversation(state.range(0), state.range(1));
  const agent_model::ClientTarget target{
      agent_model::ModelIdentity{agent_model::AdapterKind::openai_resp, "gpt-4o", false}, "openai",
      "https://api.openai.com/v1/", crypto::SecretBuffer(std::string_view("sk-bench"))};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto request =
        agent_model::compose::request_scoped("You are a helpful assistant.", messages, {}, {}, "openai:gpt-4o");
    if (!request) {
      state.SkipWithError(request.error().message.c_str());
      break;
    }
    auto http = agent_model::build_request(target, *request, agent_model::chat::Options{});
    if (!http) {
      state.SkipWithError(http.error().message.c_str());
      break;
    }
    bytes = http->body.size();
    benchmark::DoNotOptimize(http->body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RequestBody)->Args({500, 3})->Args({500, 0})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_request_body
