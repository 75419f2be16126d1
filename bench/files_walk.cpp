// Walking large trees page by page: `list` of a folder of 100,000 entries, and `find` and
// `search` over a tree of 50,000 files, each resumed with its cursor until the end.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "kovra/tools_files/execute.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace bench_files_walk {
namespace {

namespace fs = std::filesystem;
using kovra::json::Value;

// One scratch folder for the whole program, made once (the trees take seconds to write) and
// removed at exit with its 150,000 files.
fs::path scratch(const char* name) {
  static const kovra::bench::Folder top;
  return top.path() / name;
}

// Folder times an hour back, as a folder nobody is writing to has.
void settle(const fs::path& dir) {
  // utimes takes the access time first and the modification time second; both become the current
  // time minus 3600 seconds.
  const timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimes(dir.c_str(), old);
}

const fs::path& wide_folder() {
  // The lambda runs on the first call only, so later callers get the same path and the entries are
  // written once.
  static const fs::path dir = [] {
    fs::path d = scratch("wide");
    fs::create_directories(d);
    for (int i = 0; i < kovra::bench::sized(100'000, 10'000); ++i) std::ofstream(d / ("entry-" + std::to_string(i)));
    // This has to follow the loop: creating an entry updates the folder's own modification time
    // and would undo it.
    settle(d);
    return d;
  }();
  return dir;
}

const fs::path& deep_tree() {
  static const fs::path dir = [] {
    fs::path d = scratch("tree");
    // Full size gives 50 * 20 * 50 = 50,000 files, the quick size 5 * 20 * 50 = 5,000.
    for (int a = 0; a < kovra::bench::sized(50, 5); ++a) {
      for (int b = 0; b < 20; ++b) {
        const fs::path leaf = d / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
        fs::create_directories(leaf);
        for (int f = 0; f < 50; ++f) {
          // The middle line carries the file's number, so within a leaf the text "needle 7" and
          // its newline occurs in file7.txt alone.
          std::ofstream(leaf / ("file" + std::to_string(f) + ".txt")) << "alpha\nbeta needle " << f << "\ngamma\n";
        }
      }
    }
    return d;
  }();
  return dir;
}

kovra::tools_files::Workspace open(const fs::path& root) {
  auto ws = kovra::tools_files::Workspace::open_with_directory(root.string(), false, std::nullopt);
  if (!ws) std::abort();
  return std::move(ws).value();
}

void ListHundredThousandEntriesPageByPage(benchmark::State& state) {
  // The folder is built here, before the timed loop, so writing its entries is not measured.
  const auto ws = open(wide_folder());
  std::uint64_t pages = 0;
  for (auto _ : state) {
    // The offset starts again at 0 for each iteration, while the page count runs on across them.
    for (std::uint64_t offset = 0;; ++pages) {
      kovra::json::Object args{{"path", "."}, {"offset", offset}};
      auto page = kovra::tools_files::execute(ws, "list", Value(args));
      if (!page) state.SkipWithError("list failed");
      // SkipWithError does not leave the function, so a failed page is tested again here; the
      // short circuit keeps its missing value from being read.
      if (!page || !page->at("truncated").as_bool()) break;
      offset = page->at("next_offset").to_number<std::uint64_t>();
    }
  }
  // kAvgIterations divides the running total by the number of iterations.
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ListHundredThousandEntriesPageByPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void WalkFiftyThousandFiles(benchmark::State& state, const char* tool, const char* query) {
  const auto ws = open(deep_tree());
  std::uint64_t visited = 0, pages = 0;
  for (auto _ : state) {
    // Built afresh for each iteration, so a new walk starts without the cursor of the one before.
    Value args = kovra::json::Object{{"path", "."}, {"query", query}};
    for (;; ++pages) {
      auto page = kovra::tools_files::execute(ws, tool, args);
      if (!page) {
        state.SkipWithError("walk failed");
        break;
      }
      // Added before the end test, so the entries of the last page count too.
      visited += page->at("visited").to_number<std::uint64_t>();
      if (page->at("next_cursor").is_null()) break;
      // The query and path stay the same from page to page; only the cursor is set or overwritten.
      args.as_object()["cursor"] = page->at("next_cursor");
    }
  }
  // kIsRate divides the sum over all iterations by the elapsed time.
  state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(visited), benchmark::Counter::kIsRate);
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(WalkFiftyThousandFiles, find, "find", "file7")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(WalkFiftyThousandFiles, search, "search", "needle 7\n")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bench_files_walk
