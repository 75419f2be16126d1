// Tool-call previews while 1 MiB of arguments arrives in 16-byte pieces: the work per piece must
// not grow with the arguments already received.

#include <benchmark/benchmark.h>

#include "kovra/agent_model/composing.hpp"

namespace bench_model_compose {
namespace {

std::vector<kovra::json::Value> pieces(std::size_t total, std::size_t piece) {
  std::string text = R"({"path": "/tmp/out.txt", "content": ")";
  while (text.size() < total) text += "0123456789abcdef\\n";
  text += "\"}";
  std::vector<kovra::json::Value> out;
  for (std::size_t i = 0; i < text.size(); i += piece) out.emplace_back(kovra::json::String(text.substr(i, piece)));
  return out;
}

void BM_ToolArguments1MiBIn16ByteChunks(benchmark::State& state) {
  const auto chunks = pieces(std::size_t{1} << 20, 16);
  for (auto _ : state) {
    kovra::agent_model::composing::Composing composing;
    std::size_t previews = 0;
    for (const auto& c : chunks) previews += composing.chunk("call_1", "write_file", c).has_value();
    benchmark::DoNotOptimize(previews);
  }
  state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_ToolArguments1MiBIn16ByteChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_model_compose
