// Token counting throughput on English and on Vietnamese text (o200k_base and cl100k_base), with
// js-tiktoken under node measured on the same text in the same run (counter `js_tiktoken_MBps`,
// 0 when node or the package is missing) and the ratio of our throughput to it (`speedup`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "kovra/tokenizer/encoding.hpp"

namespace bench_tokenizer {
namespace {

const char* const english =
    "The committee met on Tuesday to review the quarterly figures. Revenue grew by 12% compared "
    "with last year, while costs rose only slightly. \"We're pleased with the progress,\" said the "
    "chair, adding that the new warehouse in Rotterdam will open in March 2025. Questions about the "
    "delayed software release were deferred to next week's meeting.\n";
const char* const vietnamese =
    "Ủy ban đã họp vào thứ Ba để xem xét số liệu quý. Doanh thu tăng 12% so với năm ngoái, trong "
    "khi chi phí chỉ tăng nhẹ. \"Chúng tôi hài lòng với tiến độ,\" chủ tịch nói, đồng thời cho biết "
    "nhà kho mới ở Rotterdam sẽ khai trương vào tháng Ba năm 2025. Các câu hỏi về việc phát hành "
    "phần mềm bị chậm được chuyển sang cuộc họp tuần sau.\n";

std::string sample(const char* paragraph) {
  const std::size_t size = kovra::bench::sized<std::size_t>(1'000'000, 200'000);
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += paragraph;
    text += std::to_string(i);  // keep paragraphs from being byte-identical
    text += ' ';
  }
  return text;
}

double node_mbps_uncached(const std::string& encoding, const std::string& text) {
  const std::string dir = "/var/cache/kovra/npm/node_modules/js-tiktoken";
  // A folder of this run's own: under a fixed name a run beside this one (another tree's, another
  // slice of the test command) writes over the text or removes it, and node reads the other text
  // or none.
  const kovra::bench::Folder folder;
  const std::string file = (folder.path() / "text.txt").string();
  std::ofstream(file, std::ios::binary) << text;
  // The driver script sits beside this source file; a relative __FILE__ is relative to the build
  // folder, the parent of this program's folder.
  auto script = std::filesystem::path(__FILE__).parent_path() / "tokenizer_node.mjs";
  if (script.is_relative()) {
    script = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / script;
  }
  const std::string command =
      "node " + script.string() + " " + dir + " " + encoding + " " + file + " 2>/dev/null";
  double mbps = 0;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &mbps) != 1) mbps = 0;
    pclose(pipe);
  }
  return mbps;
}

// The benchmark library calls a benchmark more than once while it settles the iteration count;
// node's figure for the same text does not change between those calls, and starting node costs
// more than the counting measured.
double node_mbps(const std::string& encoding, const std::string& text) {
  static std::map<std::pair<std::string, std::size_t>, double> measured;
  const auto key = std::make_pair(encoding, std::hash<std::string>{}(text));
  auto found = measured.find(key);
  if (found == measured.end()) found = measured.emplace(key, node_mbps_uncached(encoding, text)).first;
  return found->second;
}

void count_tokens(benchmark::State& state, const char* encoding_name, const char* paragraph) {
  const auto* encoding = kovra::tokenizer::encoding(encoding_name);
  const std::string text = sample(paragraph);
  std::uint64_t tokens = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tokens = encoding->count(text);
    benchmark::DoNotOptimize(tokens);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  const double ours = static_cast<double>(state.iterations() * text.size()) / 1e6 / elapsed.count();
  const double node = node_mbps(encoding_name, text);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["our_MBps"] = ours;
  state.counters["js_tiktoken_MBps"] = node;
  state.counters["speedup"] = node > 0 ? ours / node : 0;
}

BENCHMARK_CAPTURE(count_tokens, o200k_english, "o200k_base", english)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_tokens, o200k_vietnamese, "o200k_base", vietnamese)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_tokens, cl100k_english, "cl100k_base", english)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_tokens, cl100k_vietnamese, "cl100k_base", vietnamese)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_tokenizer
