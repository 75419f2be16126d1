// Lifting the images of a large MCP result: N image blocks (four attached, the rest over the limit,
// each still leaving a placeholder pair) and a structured content that repeats every payload and
// holds as many other texts. Each structured text is looked up by its payload once, so the time
// grows with N, not with N squared. Aim: a roughly constant time per block (a linear fit), and under 50 ms
// for 4096 blocks of 1 KiB payloads.

#include <string>

#include <benchmark/benchmark.h>

#include "kovra/base/base64.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_common/tool_results.hpp"

#include "bench_support.hpp"

namespace bench_mcp_images {
namespace {

using kovra::bench::check;
namespace json = kovra::json;

json::Value large_result(std::int64_t blocks) {
  json::Array content;
  json::Array structured;
  for (std::int64_t i = 0; i < blocks; ++i) {
    std::string bytes(768, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    const std::string payload = kovra::base64::encode(bytes);
    json::Object block;
    block["type"] = "image";
    block["mimeType"] = "image/png";
    block["data"] = payload;
    content.emplace_back(std::move(block));
    structured.emplace_back("data:image/png;base64," + payload);
    structured.emplace_back("caption " + std::to_string(i));
  }
  json::Object data;
  data["content"] = std::move(content);
  data["structuredContent"] = json::Object{{"items", std::move(structured)}};
  json::Object result;
  result["data"] = std::move(data);
  return result;
}

void BM_TakeMcpImages(benchmark::State& state) {
  const json::Value original = large_result(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    json::Value result = original;
    state.ResumeTiming();
    const auto images = kovra::tools_common::result::take_mcp_images(result);
    check(images.size() == 4, "four images attached");
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TakeMcpImages)
    ->RangeMultiplier(4)
    ->Range(64, 4096)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace bench_mcp_images
