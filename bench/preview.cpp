// Previews and pages of large tool outputs. Targets: the preview of a 50 MB output in well under
// 150 ms (one pass over its text); paging a 20 MB stored output from start to end in time linear
// in its size (the pager hashes and indexes the payload once).

#include <benchmark/benchmark.h>

#include <string>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/base/json.hpp"

namespace bench_preview {
namespace {

namespace json = kovra::json;

constexpr std::string_view kId = "0b6f4c2e-5d7a-4e11-9c3b-2a8f00c1d9e4";

// A process output: a summary, an observation and a long standard output with some wide and
// escaped characters.
json::Value large_output(std::size_t bytes) {
  std::string stdout_text;
  stdout_text.reserve(bytes);
  const std::string line = "2026-12-17 build step \"compile\" ok \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\tdone\n";
  while (stdout_text.size() + line.size() <= bytes) stdout_text += line;
  json::Object data;
  data["status"] = "exited";
  data["exit_code"] = 0;
  data["stdout"] = std::move(stdout_text);
  data["observation"] = *json::parse(R"({"observation_id":"o-1","url":"https://a.test/","elements":[{"ref":"e1"}]})");
  json::Object output;
  output["outcome"] = "succeeded";
  output["data"] = std::move(data);
  return output;
}

void BM_Preview50MB(benchmark::State& state) {
  const auto output = large_output(50u * 1024 * 1024);
  for (auto _ : state) {
    auto p = kovra::agent_core::tool_output::preview(output, kId);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Preview50MB)->Unit(benchmark::kMillisecond);

void page_through(benchmark::State& state, std::size_t bytes) {
  const std::string payload = json::to_string(large_output(bytes));
  std::size_t pages = 0;
  for (auto _ : state) {
    kovra::agent_core::history_tools::OutputPager pager(payload);
    json::Object request;
    request["source_hash"] = pager.source_hash();
    request["limit"] = 8000;
    json::Value offset(0);
    pages = 0;
    while (!offset.is_null()) {
      request["offset"] = offset;
      auto page = pager.page(request);
      if (!page) state.SkipWithError("page failed");
      offset = page->at("next_offset");
      ++pages;
    }
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

// Twice the size should take about twice the time.
void BM_PageThrough10MB(benchmark::State& state) { page_through(state, 10u * 1024 * 1024); }
void BM_PageThrough20MB(benchmark::State& state) { page_through(state, 20u * 1024 * 1024); }
BENCHMARK(BM_PageThrough10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageThrough20MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_preview
