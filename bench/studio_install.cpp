// Installing a package near the 512 MiB limit end to end over stdio: `studio.package.install` of
// four stored files of 120 MiB that do not compress plus a Studio with one SQLite store and its
// migration, made once with Info-ZIP. Each install copies the package into staging, unpacks and
// hashes every file, migrates the store, commits and keeps the package as a release; between
// iterations the install is removed by uninstalling it, so every round is a first install. The
// counter `peak_rss_mib` is the program's peak resident set, which must not grow with the package.
// Beside it, an ordinary first install whose migration seeds 5,000 rows, and first installs whose
// one migration is a seed of 10,000 and 100,000 one-line INSERT statements, each beside the time
// SQLite alone takes to run the same text in one transaction (the counter `sqlite_exec_ms`).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_install {
namespace {

using namespace std::chrono_literals;
using namespace kovra;
namespace fs = std::filesystem;
namespace ts = kovra::test_support;

json::Value install_reply(e2e::RuntimeProcess& program, const std::string& id) {
  while (auto line = program.read_reply(300s)) {
    if (line->is_object() && line->as_object().contains("id") && line->at("id") == json::Value(id)) return *line;
  }
  return nullptr;
}

double install_peak_rss_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return static_cast<double>(std::stoull(line.substr(6))) / 1024.0;
  }
  return 0;
}

ts::StudioFiles studio_with_store() {
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.bench","name":{"en":"Bench"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})");
  files.emplace("core/core.js", "export default {};\n");
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  return files;
}

// One timed install of `package` and the untimed uninstall that makes the next one a first
// install again; false, the benchmark skipped with the reason, when either failed.
bool install_round(benchmark::State& state, e2e::RuntimeProcess& program, const fs::path& package, int round) {
  const std::string id = "i" + std::to_string(round);
  program.send(e2e::request(id, "studio.package.install", json::Object{{"path", package.string()}}));
  const auto reply = install_reply(program, id);
  if (!reply.is_object() || !reply.as_object().contains("result")) {
    state.SkipWithError(("install failed: " + json::to_string(reply)).c_str());
    return false;
  }
  state.PauseTiming();
  const json::Value install = reply.at("result").at("studio").at("id");
  program.send(e2e::request("u" + id, "studio.uninstall", json::Object{{"id", install}, {"keep_data", false}}));
  const auto removed = install_reply(program, "u" + id);
  if (!removed.is_object() || !removed.as_object().contains("result")) {
    state.SkipWithError(("uninstall failed: " + json::to_string(removed)).c_str());
    return false;
  }
  state.ResumeTiming();
  return true;
}

void BM_StudioInstallNear512MiB(benchmark::State& state) {
  e2e::TempDir scratch;
  const fs::path package = ts::write_large_package(scratch.path(), studio_with_store(), 4, 120);
  e2e::TempDir data;
  e2e::RuntimeProcess program;
  program.send(e2e::request("init", "runtime.init", e2e::init_params(data.path())));
  install_reply(program, "init");
  const double before = install_peak_rss_mib(program.pid());
  int next = 0;
  for (auto _ : state) {
    if (!install_round(state, program, package, ++next)) break;
  }
  state.counters["package_mib"] = static_cast<double>(fs::file_size(package)) / (1024.0 * 1024.0);
  state.counters["rss_after_init_mib"] = before;
  state.counters["peak_rss_mib"] = install_peak_rss_mib(program.pid());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(package)));
  program.close_input();
  program.wait_exit();
}
BENCHMARK(BM_StudioInstallNear512MiB)->Unit(benchmark::kSecond)->Iterations(kovra::bench::sized(3, 1))->UseRealTime();

// An ordinary first install: a small package whose one migration makes a table and inserts 5,000
// rows, one statement each, as a Studio seeds its data. Its round is the install alone (the
// staging, the store made ready, the migration, the commit and the release), the uninstall that
// makes the next round a first install again left out of the timing.
ts::StudioFiles studio_seeding_rows(int rows) {
  auto files = studio_with_store();
  std::string sql = "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT NOT NULL, price REAL);\n";
  for (int i = 1; i <= rows; ++i) {
    sql += "INSERT INTO items(title, price) VALUES('item number " + std::to_string(i) + "', " +
           std::to_string(i) + ".25);\n";
  }
  files.emplace("migrations/notes/0002_items.sql", sql);
  return files;
}

// Packs `files` as <name>.qxstudio in `scratch`; a failure skips the benchmark and answers nothing.
std::optional<fs::path> packed_studio(benchmark::State& state, const e2e::TempDir& scratch, const std::string& name,
                                      const ts::StudioFiles& files) {
  const fs::path folder = scratch.path() / name;
  ts::write_folder(folder, files);
  const fs::path package = scratch.path() / (name + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), package.string()});
  if (packed.status != 0) {
    state.SkipWithError(("pack failed: " + packed.out).c_str());
    return std::nullopt;
  }
  return package;
}

// The benchmark's rounds, each a first install of `package` in one program on a fresh folder.
void first_install_rounds(benchmark::State& state, const fs::path& package) {
  e2e::TempDir data;
  e2e::RuntimeProcess program;
  program.send(e2e::request("init", "runtime.init", e2e::init_params(data.path())));
  install_reply(program, "init");
  int next = 0;
  for (auto _ : state) {
    if (!install_round(state, program, package, ++next)) break;
  }
  program.close_input();
  program.wait_exit();
}

void BM_StudioInstallMigrating5000Rows(benchmark::State& state) {
  e2e::TempDir scratch;
  const auto package = packed_studio(state, scratch, "seeding", studio_seeding_rows(5000));
  if (package) first_install_rounds(state, *package);
}
BENCHMARK(BM_StudioInstallMigrating5000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// A first install whose only migration is the notes table and `lines` INSERT statements of one line
// each, as a person's Studio ships a seed: its round is the install alone. Beside it, SQLite's own
// time for the same text, run by sqlite3_exec in one transaction on a fresh file.
std::string seed_text(int lines) {
  std::string sql = "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT NOT NULL);\n";
  for (int i = 0; i < lines; ++i) sql += "INSERT INTO notes(text) VALUES('seed row 0000001 with a little text');\n";
  return sql;
}

double sqlite_exec_ms(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  const std::string whole = "BEGIN;\n" + sql + "COMMIT;\n";
  const auto start = std::chrono::steady_clock::now();
  const int rc = sqlite3_exec(db, whole.c_str(), nullptr, nullptr, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  sqlite3_close(db);
  if (rc != SQLITE_OK) return -1;
  return std::chrono::duration<double, std::milli>(took).count();
}

void BM_StudioInstallSeedLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  e2e::TempDir scratch;
  auto files = studio_with_store();
  files["migrations/notes/0001_init.sql"] = seed_text(lines);
  const auto package = packed_studio(state, scratch, "seed", files);
  if (!package) return;
  const std::string& sql = files.at("migrations/notes/0001_init.sql");
  state.counters["sqlite_exec_ms"] = sqlite_exec_ms(scratch.path() / "alone.sqlite", sql);
  first_install_rounds(state, *package);
}
BENCHMARK(BM_StudioInstallSeedLines)
    ->Arg(kovra::bench::sized(10000, 1000))
    ->Arg(kovra::bench::sized(100000, 2000))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kovra::bench::sized(3, 1))
    ->UseRealTime();

}  // namespace
}  // namespace bench_studio_install
