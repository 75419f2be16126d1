// `kovra-agent-runtime --validate-studio` of the starter draft with a hand-written worker core, as
// a developer runs it: the program's start, the pack, the unpack, the three migration runs, the
// core's load check and trial in the sandbox, and the scratch folder's removal. Once from the
// folder and once from its package file, which skips the pack. Then the agent's `studio_check` of
// a fresh starter draft in a run of its project (the model scripted by the loopback provider), which
// builds the core with the test builder first, beside the builder alone on the same draft: the
// check without the build is the difference.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"
#include "support/studio_archives.hpp"

namespace bench_studio_validate {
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

bool builder_installed() {
  return !std::string(KOVRA_NODE).empty() && fs::exists("/var/cache/kovra/studio-builder/node_modules/esbuild");
}

// One runtime given the test builder, with one starter draft made through `studio.draft.create`.
struct Drafting {
  kovra::testing::FakeProvider provider;
  kovra::bench::Folder data;
  kovra::bench::Folder parent;
  std::unique_ptr<kovra::e2e::RunSession> session;
  kovra::json::Value project_id;
  fs::path root;

  Drafting() {
    kovra::json::Object init{{"node", KOVRA_NODE}, {"studio_builder", KOVRA_STUDIO_BUILDER_SCRIPT}};
    session = std::make_unique<kovra::e2e::RunSession>(data.path(), provider, std::move(init));
    kovra::bench::check(session->ready(), "runtime ready");
    kovra::bench::check(session->call("account.session", kovra::json::Object{{"identity", "person@example.com"}})
                            .has_value(),
                        "account");
    const auto created = session->call("studio.draft.create",
                                       kovra::json::Object{{"client_request_id", "bench-draft"},
                                                           {"name", "Sổ ghi"},
                                                           {"parent", parent.path().string()}});
    kovra::bench::check(created && created->as_object().contains("result"), "draft created");
    project_id = created->at("result").at("project").at("id");
    root = fs::path(std::string(created->at("result").at("project").at("root").as_string()));
  }

  // One run whose model calls `studio_check` once; true when the check passed.
  bool check_once() {
    using kovra::testing::FakeReply;
    provider.push(
        FakeReply::events(kovra::e2e::call_frames("resp_check", {{"c_check", "studio_check", kovra::json::Object{}}})));
    provider.push(FakeReply::events(kovra::e2e::answer_frames("resp_done", {"Done."})));
    provider.push(FakeReply::events(kovra::e2e::answer_frames("resp_title", {R"({\"title\":\"Studio\"})"})));
    auto params = kovra::e2e::RunSession::start_params("Check the Studio", kovra::uuid::v4());
    params["settings"].as_object()["supports_tools"] = true;
    params["project_id"] = project_id;
    const std::size_t before = provider.requests().size();
    const auto started = session->start(params);
    if (!started) return false;
    const std::string run_id(started->at("run_id").as_string());
    if (!session->event_of(run_id, "run.finished", std::chrono::seconds(120))) return false;
    // The title request goes out after the run's end; the next run must not take its reply.
    for (int i = 0; i < 50 && provider.requests().size() < before + 3; ++i) {
      session->read_until([&](const kovra::json::Value&) { return provider.requests().size() >= before + 3; },
                          std::chrono::milliseconds(100));
    }
    const auto sent = provider.requests();
    for (std::size_t i = before; i < sent.size(); ++i) {
      if (auto output = kovra::e2e::call_output(sent[i].body, "c_check")) {
        const auto* data = output->as_object().if_contains("data");
        const auto& fields = data != nullptr && data->is_object() ? data->as_object() : output->as_object();
        return fields.contains("passed") && fields.at("passed") == kovra::json::Value(true);
      }
    }
    return false;
  }
};

Drafting& drafting() {
  static Drafting made;
  return made;
}

void BM_StudioCheckStarter(benchmark::State& state) {
  if (!builder_installed()) return state.SkipWithError("the test builder's packages are not installed");
  auto& d = drafting();
  for (auto _ : state) kovra::bench::check(d.check_once(), "the starter passes its check");
}

// The build alone, as the check runs it: node with the test builder on the draft's folder.
void BM_BuildStarter(benchmark::State& state) {
  if (!builder_installed()) return state.SkipWithError("the test builder's packages are not installed");
  auto& d = drafting();
  for (auto _ : state) {
    const auto built = ts::capture_program({KOVRA_NODE, KOVRA_STUDIO_BUILDER_SCRIPT, d.root.string()});
    kovra::bench::check(built.status == 0 && built.out.find("\"ok\":true") != std::string::npos, "the starter builds");
  }
}

BENCHMARK(BM_StudioCheckStarter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kovra::bench::sized(5, 1));
BENCHMARK(BM_BuildStarter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kovra::bench::sized(5, 1));

}  // namespace
}  // namespace bench_studio_validate
