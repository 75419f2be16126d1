// Diffs an edit preview must compute within the tool's deadline: one change in a 2 MB file, and a
// full rewrite of a 100,000-line file (every line different).

#include <benchmark/benchmark.h>

#include <string>

#include "kovra/tools_files/diff.hpp"

namespace bench_files_diff {
namespace {

std::string numbered(int lines, const char* prefix) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += std::string(prefix) + std::to_string(i) + " some text to fill the line\n";
  return out;
}

void EditOfTwoMegabytes(benchmark::State& state) {
  std::string before = numbered(55'000, "line ");  // about 2 MB
  std::string after = before;
  after.replace(after.size() / 2, 10, "changed!!!");
  for (auto _ : state) benchmark::DoNotOptimize(kovra::tools_files::diff::unified(before, after, "f.txt"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * before.size()));
}
BENCHMARK(EditOfTwoMegabytes)->Unit(benchmark::kMillisecond);

void FullRewriteOfHundredThousandLines(benchmark::State& state) {
  const std::string before = numbered(100'000, "old ");
  const std::string after = numbered(100'000, "new ");
  for (auto _ : state) benchmark::DoNotOptimize(kovra::tools_files::diff::unified(before, after, "f.txt"));
}
BENCHMARK(FullRewriteOfHundredThousandLines)->Unit(benchmark::kMillisecond);

// Every other line rewritten: the hardest case for the search, a long diff with short snakes.
void InterleavedRewriteOfHundredThousandLines(benchmark::State& state) {
  std::string before, after;
  for (int i = 0; i < 100'000; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i % 2 ? "new " : "line ") + std::to_string(i) + "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(kovra::tools_files::diff::unified(before, after, "f.txt"));
}
BENCHMARK(InterleavedRewriteOfHundredThousandLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_files_diff
