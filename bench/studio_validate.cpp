// `kovra-agent-runtime --validate-studio` of the starter draft with a hand-written worker core, as
// a developer runs it: the program's start, the pack, the unpack, the three migration runs, the
// core's load check and trial in the sandbox, and the scratch folder's removal. Once from the
// folder and once from its package file, which skips the pack.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "support/studio_archives.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

const char* kManifest =
    R"({"contract":1,"id":"local.studio-3f2a9c1e7b4d","name":{"vi":"Sổ ghi"},"version":"1.0.0","locales":["vi"],)"
    R"("surfaces":{"main":{"entry":"ui/index.html","modes":["panel","window"],"default":"panel"}},)"
    R"("core":{"kind":"worker","source":"core/index.ts","entry":"core/core.js","protocol":"mcp-stdio"},)"
    R"("actions":"core","stores":[{"key":"main","kind":"sqlite","migrations":"migrations"}]})";

const char* kCore =
    R"js(var __kovraStudioModule={default:{factory:({stores})=>{const db=stores.main;)js"
    R"js(const list=()=>db.all("SELECT * FROM items ORDER BY id DESC LIMIT 200");)js"
    R"js(return{"items.list":{title:"Xem danh sách",effect:"read",context:true,run:()=>({items:list()})},)js"
    R"js("items.add":{title:"Thêm mục",effect:"write",input:{type:"object",required:["title"],)js"
    R"js(properties:{title:{type:"string",minLength:1,maxLength:200}}},examples:[{title:"Mục đầu tiên"}],)js"
    R"js(run:(input)=>{const done=db.run("INSERT INTO items(title) VALUES (?)",[input.title]);)js"
    R"js(return{id:done.lastInsertRowid,items:list()};}}};}}};)js";

struct Starter {
  kovra::bench::Folder scratch;
  fs::path folder = scratch.path() / "draft";
  fs::path package = scratch.path() / "draft.qxstudio";

  Starter() {
    ts::write_folder(folder, {{"studio.json", kManifest},
                              {"core/index.ts", "export default {};\n"},
                              {"core/core.js", kCore},
                              {"migrations/0001_items.sql",
                               "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT NOT NULL CHECK "
                               "(length(title) BETWEEN 1 AND 200), created_at TEXT NOT NULL DEFAULT "
                               "(datetime('now')));\n"},
                              {"ui/index.html", "<!doctype html><title>Sổ ghi</title><main></main>\n"}});
    const auto packed =
        ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), package.string()});
    kovra::bench::check(packed.status == 0, "pack the starter");
  }
};

const Starter& starter() {
  static const Starter made;
  return made;
}

void validate(benchmark::State& state, const fs::path& operand) {
  for (auto _ : state) {
    // The text report on stderr is the developer's; the benchmark's output keeps to its figures.
    const auto ran = ts::capture_program(
        {"/bin/sh", "-c", "exec \"$0\" --validate-studio \"$1\" 2>/dev/null", KOVRA_RUNTIME_PROGRAM, operand.string()});
    kovra::bench::check(ran.status == 0, "the starter passes");
  }
}

void BM_ValidateStarterFolder(benchmark::State& state) { validate(state, starter().folder); }
void BM_ValidateStarterPackage(benchmark::State& state) { validate(state, starter().package); }

BENCHMARK(BM_ValidateStarterFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ValidateStarterPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
