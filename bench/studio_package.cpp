// Studio package throughput: packing and reading back (inflate, digest, write and fsync per file)
// a 100 MiB package of mixed files and one of 10,000 small files, and parsing the integrity record
// of 10,000 files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_package/packing.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_package/reading.hpp"

namespace bench_studio_package {
namespace {

namespace fs = std::filesystem;
namespace package = kovra::studio_package;

const char* kManifest =
    R"({"contract":1,"id":"com.example.bench","name":{"en":"Bench"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})";

// Answers a path under one temporary folder, created on the first call and shared by every later
// one. mkdtemp fills in the X characters in place, so it needs the string's own writable buffer.
// Without a folder nothing here can run, hence the abort.
fs::path scratch(const char* name) {
  static const fs::path top = [] {
    std::string tmpl = (fs::temp_directory_path() / "kovra-bench-studio-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return top / name;
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// `bytes` counts only the generated files, not the manifest or the index page, and is the base for
// the throughput figures.
struct Studio {
  fs::path folder;
  std::uint64_t bytes = 0;
};

Studio make_studio(const char* name, std::size_t files, std::size_t size, bool mixed) {
  Studio studio{scratch(name)};
  write(studio.folder / "studio.json", kManifest);
  write(studio.folder / "index.html", "<!doctype html>");
  // The fixed seed yields the same bytes on every run, so packages and timings stay comparable
  // between runs.
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < files; ++i) {
    std::string bytes(size, '\0');
    // Half of a mixed Studio is incompressible (images, fonts), half is text.
    if (mixed && i % 2 == 0) {
      for (auto& c : bytes) c = static_cast<char>(random());
    } else {
      for (std::size_t j = 0; j < size; ++j) bytes[j] = "function f(a) { return a + 1; }\n"[j % 33];
    }
    // Files are spread over at most 100 folders: file 250 becomes d50/f250.js. The index in the
    // file name keeps paths unique within a folder.
    write(studio.folder / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".js"), bytes);
    studio.bytes += size;
  }
  return studio;
}

const Studio& mixed_studio() {
  // 100 files of 1 MiB each, 50 random and 50 text, make 104,857,600 counted bytes.
  static const Studio studio = make_studio("mixed", 100, 1 << 20, true);
  return studio;
}

const Studio& small_studio() {
  // The manifest and index.html bring the 9,998 generated files to the full 10,000.
  static const Studio studio = make_studio("small", kovra::bench::sized<std::size_t>(9998, 998), 1024, false);
  return studio;
}

// The Studio is already on disk when this is called, since the caller's argument builds it, so
// only packing falls inside the loop. The rate is in source bytes, not in the size of the package
// written.
void pack(benchmark::State& state, const Studio& studio) {
  const fs::path out = scratch("out.qxstudio");
  for (auto _ : state) {
    auto packed = package::pack_folder(studio.folder, out);
    if (!packed) state.SkipWithError(packed.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * studio.bytes));
}

void read_and_verify(benchmark::State& state, const Studio& studio) {
  const fs::path file = scratch("read.qxstudio");
  // Packed again on each call because the mixed and small benchmarks share this file name; the
  // package read is then always that of the given Studio.
  if (!package::pack_folder(studio.folder, file)) state.SkipWithError("pack failed");
  const fs::path destination = scratch("unpacked");
  for (auto _ : state) {
    state.PauseTiming();
    // Each round unpacks into a folder that does not exist yet. This also clears what the other
    // Studio's benchmark left under the same name, and the pause keeps the deletion out of the
    // figure.
    fs::remove_all(destination);
    state.ResumeTiming();
    auto read = package::unpack_package(file, destination);
    if (!read) state.SkipWithError(read.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * studio.bytes));
}

void BM_PackMixed100MiB(benchmark::State& state) { pack(state, mixed_studio()); }
void BM_ReadVerifyMixed100MiB(benchmark::State& state) { read_and_verify(state, mixed_studio()); }
void BM_PackSmallFiles10000(benchmark::State& state) { pack(state, small_studio()); }
void BM_ReadVerifySmallFiles10000(benchmark::State& state) { read_and_verify(state, small_studio()); }

// Only text is parsed here; the listed files never exist. Each digest is taken from the file's
// name, which gives every entry a distinct, well-formed SHA-256 value cheaply.
void BM_ParseIntegrity10000(benchmark::State& state) {
  kovra::studio_contract::StudioIntegrity record;
  record.algorithm = "sha256";
  for (int i = 0; i < 10000; ++i) {
    // Entry 1234 is assets/d34/file-1234.js; the index in the name keeps all 10,000 keys distinct
    // in the record.
    const std::string name = "assets/d" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".js";
    record.files.emplace(name, kovra::sha256_hex(name));
  }
  std::string text;
  record.write_json_pretty(text, "  ");
  for (auto _ : state) {
    auto parsed = package::parse_integrity(text);
    if (!parsed) state.SkipWithError(parsed.error().message.c_str());
    // Keeps the compiler from discarding a result that nothing else uses.
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A fixed count stops the library from repeating these heavy rounds until its minimum time is
// reached. The integrity parse below is light enough to leave the count to the library.
BENCHMARK(BM_PackMixed100MiB)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(3, 1));
BENCHMARK(BM_ReadVerifyMixed100MiB)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(3, 1));
BENCHMARK(BM_PackSmallFiles10000)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(3, 1));
BENCHMARK(BM_ReadVerifySmallFiles10000)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(3, 1));
BENCHMARK(BM_ParseIntegrity10000)->Unit(benchmark::kMillisecond);

// The scratch folder goes with the program. Naming it first makes it outlive this object.
struct Cleanup {
  Cleanup() { scratch(""); }
  ~Cleanup() {
    std::error_code ignored;
    // `scratch("")` ends in a separator, so its parent is the scratch folder itself and not the
    // system's temporary folder. The error code form matters in a destructor, where an exception
    // from a failed removal would end the program.
    fs::remove_all(scratch("").parent_path(), ignored);
  }
} cleanup;

}  // namespace
}  // namespace bench_studio_package
