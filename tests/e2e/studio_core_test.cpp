// Studio cores through the runtime over stdio, with a native core of ours confined by the real
// sandbox: the page lists and runs its actions, trust, developer mode and granted folders decide
// what starts and with what, a damaged package or a missing worker starts nothing, a core nobody
// uses stops, the runtime backs a store up while the core writes it, and a run's call through MCP
// holds the Studio against replacement and access changes until it ends.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/run_session.hpp"
#include "e2e/studio_core_wire.hpp"
#include "e2e/worker_memory.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

constexpr std::string_view kEntry = "core/linux-x86_64/core";

std::string page_manifest(const std::string& version, const std::string& core) {
  return R"({"contract":1,"id":"com.example.page","name":{"en":"Page","vi":"Trang"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"locales":["vi","en"],)" +
         core + R"(,"actions":"core","stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],)"
         R"("permissions":{"folders":[{"key":"docs","purpose":{"en":"Your notes"},"access":"read_write"},)"
         R"({"key":"pics","purpose":{"en":"Pictures"},"access":"read"}]}})";
}

const std::string kNativeCore = R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"})";
const std::string kWorkerCore = R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"})";

// Packs the page Studio (its native core is the page core program) with --pack-studio.
fs::path pack_page(const fs::path& scratch, const std::string& version, const std::string& core = kNativeCore,
                   const std::string& script = "export default {};\n") {
  const fs::path folder = scratch / ("page-" + version);
  auto files = ts::minimal_studio(page_manifest(version, core));
  files.emplace("migrations/main/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  if (core == kNativeCore) {
    files.emplace(std::string(kEntry), ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  } else {
    files.emplace("core/core.js", script);
  }
  ts::write_folder(folder, files);
  const fs::path file = scratch / ("page-" + version + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

json::Object id_params(const std::string& id) { return json::Object{{"id", id}}; }

json::Object invoke(const std::string& id, const std::string& action, json::Object arguments = {},
                    bool preview = false) {
  json::Object params{{"id", id}, {"action", action}, {"arguments", std::move(arguments)}};
  if (preview) params["preview"] = true;
  return params;
}

// Waits up to `seconds` for the predicate.
template <typename Done>
bool eventually(Done done, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class StudioCoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "Documents");
    start();
  }

  void start(std::vector<std::string> extra_env = {}, std::string program = {}) {
    wire.reset();
    std::vector<std::string> env = {"HOME=" + home.path().string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    wire = std::make_unique<StudioCoreWire>(data.path(), std::move(env), std::move(program));
    ASSERT_TRUE(wire->initialised()) << (wire->init_reply ? json::to_string(*wire->init_reply) : "no reply");
  }

  std::string install(const fs::path& package) {
    const auto reply = wire->call("studio.package.install", json::Object{{"path", package.string()}});
    EXPECT_TRUE(reply.as_object().contains("result")) << json::to_string(reply);
    if (!reply.as_object().contains("result")) return {};
    return std::string(result_of(reply).at("studio").at("id").as_string());
  }

  fs::path install_dir(const std::string& id) const { return data.path() / "studios" / id; }

  // The installed entry of the core, as the core's processes name it.
  std::string entry_of(const std::string& id) {
    for (const auto& package : fs::directory_iterator(install_dir(id) / "packages")) {
      return fs::canonical(package.path() / std::string(kEntry)).string();
    }
    return {};
  }

  TempDir data;
  TempDir scratch;
  TempDir home;
  std::unique_ptr<StudioCoreWire> wire;
};

TEST_F(StudioCoreE2E, ThePageListsAndRunsTheCoresActions) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(result_of(wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}})).at("trusted") ==
              json::Value(true));
  const std::string started = R"({"id":")" + id + R"(","running":true})";

  const auto tools = wire->call("studio.tools", id_params(id));
  ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
  const auto& views = result_of(tools).at("tools").as_array();
  std::vector<std::string> names;
  std::string purge_id;
  for (const auto& view : views) {
    names.emplace_back(view.at("name").as_string());
    if (view.at("name") == json::Value("notes.purge")) purge_id = std::string(view.at("id").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"notes.list", "notes.add", "notes.purge", "slow.wait", "store.churn",
                                             "folders.show", "fail.now", "fetch.read", "fetch.write"}));
  const auto& first = views.at(0).as_object();
  EXPECT_EQ(json::to_string(first.at("title")), R"("Ghi chú")");
  EXPECT_EQ(first.at("read_only"), json::Value(true));
  EXPECT_EQ(first.at("confirm"), json::Value("none"));
  EXPECT_EQ(first.at("context"), json::Value(true));
  EXPECT_EQ(views.at(1).at("read_only"), json::Value(false));
  EXPECT_EQ(views.at(1).at("undoable"), json::Value(true));
  EXPECT_EQ(views.at(2).at("user_only"), json::Value(true));
  // Every action but the page's own is the agent's to call, in the same order.
  const auto& agent_ids = result_of(tools).at("agent_tool_ids").as_array();
  EXPECT_EQ(agent_ids.size(), views.size() - 1);
  for (const auto& agent_id : agent_ids) EXPECT_NE(agent_id, json::Value(purge_id));
  EXPECT_EQ(agent_ids.at(0), views.at(0).at("id"));

  // The read runs and completes; the write announces the Studio's new state with the person as caller.
  const auto listed = wire->call("studio.core.invoke", invoke(id, "notes.list"));
  ASSERT_TRUE(listed.as_object().contains("result")) << json::to_string(listed);
  EXPECT_EQ(result_of(listed).at("status"), json::Value("completed")) << json::to_string(listed);
  wire->forget_events();
  const auto added = wire->call("studio.core.invoke", invoke(id, "notes.add", json::Object{{"text", "a"}}));
  EXPECT_EQ(result_of(added).at("status"), json::Value("completed")) << json::to_string(added);
  const auto changed = wire->await_event("studio.state.changed", 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_string(changed->at("data")),
            R"({"id":")" + id + R"(","action":"notes.add","caller":"user","revision":1,"proposal":null})");

  // A preview page may not write, and a name that differs in case names no action: nothing runs.
  EXPECT_TRUE(
      is_error(wire->call("studio.core.invoke", invoke(id, "notes.add", {}, true)), "studio_preview_read_only"));
  EXPECT_TRUE(is_error(wire->call("studio.core.invoke", invoke(id, "Notes.list")), "studio_action_unknown"));
  EXPECT_EQ(result_of(wire->call("studio.core.invoke", invoke(id, "notes.list", {}, true))).at("data").at(
                "structuredContent"),
            json::parse(R"({"count":1})").value());
  // The page may run its own action; a core's failure is the call's answer, not a method error.
  EXPECT_EQ(result_of(wire->call("studio.core.invoke", invoke(id, "notes.purge"))).at("status"),
            json::Value("completed"));
  const auto failed = wire->call("studio.core.invoke", invoke(id, "fail.now"));
  ASSERT_TRUE(failed.as_object().contains("result")) << json::to_string(failed);
  EXPECT_EQ(result_of(failed).at("isError"), json::Value(true)) << json::to_string(failed);

  // Only the first start announced the core.
  EXPECT_EQ(wire->events_like("studio.core.changed", started), 1u);

  // The page's selection: the second report replaces the first, null clears it; the schema keeps
  // anything but identifiers and a label out.
  const json::Object selection{{"kind", "note"}, {"id", "n1"}, {"label", "First"}};
  EXPECT_EQ(
      json::to_string(result_of(wire->call("studio.context.set", json::Object{{"id", id}, {"context", selection}}))),
      "{}");
  EXPECT_EQ(
      json::to_string(result_of(wire->call(
          "studio.context.set",
          json::Object{{"id", id}, {"context", json::Object{{"kind", "note"}, {"id", "n2"}, {"label", "Second"}}}}))),
      "{}");
  EXPECT_EQ(
      json::to_string(result_of(wire->call("studio.context.set", json::Object{{"id", id}, {"context", nullptr}}))),
      "{}");
  auto with_data = selection;
  with_data["body"] = "secret";
  EXPECT_TRUE(wire->call("studio.context.set", json::Object{{"id", id}, {"context", with_data}})
                  .as_object()
                  .contains("error"));
}

// A JavaScript core in the worker beside the runtime needs no trust: its actions reach the page
// through the sandbox and the MCP catalog as a native core's do.
const std::string kWorkerScript =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("notes.list":{title:"Ghi chú",effect:"read",context:true,)js"
    R"js(run:()=>s.stores.main.all("SELECT count(*) AS n FROM notes")},)js"
    R"js("notes.add":{title:"Thêm",effect:"write",run:()=>{s.stores.main.run("INSERT INTO notes(body) VALUES('x')");)js"
    R"js(return {revision:s.stores.main.get("SELECT count(*) AS n FROM notes").n};}},)js"
    R"js("notes.purge":{title:"Xoá",effect:"write",caller:"user",)js"
    R"js(run:()=>s.stores.main.run("DELETE FROM notes")}})}};)js"
    "\n";

TEST_F(StudioCoreE2E, AWorkerCoreServesThePageWithoutTrust) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0", kWorkerCore, kWorkerScript));
  ASSERT_FALSE(id.empty());
  const auto tools = wire->call("studio.tools", id_params(id));
  ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
  const auto& views = result_of(tools).at("tools").as_array();
  ASSERT_EQ(views.size(), 3u) << json::to_string(tools);
  EXPECT_EQ(views.at(0).at("name"), json::Value("notes.list"));
  EXPECT_EQ(views.at(1).at("name"), json::Value("notes.add"));
  EXPECT_EQ(views.at(2).at("user_only"), json::Value(true));
  EXPECT_EQ(json::to_string(result_of(tools).at("agent_tool_ids")),
            json::to_string(json::Array{views.at(0).at("id"), views.at(1).at("id")}));
  EXPECT_EQ(wire->events_like("studio.core.changed", R"({"id":")" + id + R"(","running":true})"), 1u);

  const auto listed = wire->call("studio.core.invoke", invoke(id, "notes.list"));
  EXPECT_EQ(json::to_string(result_of(listed).at("data").at("structuredContent")), R"([{"n":0}])")
      << json::to_string(listed);
  wire->forget_events();
  const auto added = wire->call("studio.core.invoke", invoke(id, "notes.add"));
  EXPECT_EQ(result_of(added).at("status"), json::Value("completed")) << json::to_string(added);
  const auto changed = wire->await_event("studio.state.changed", 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_string(changed->at("data")),
            R"({"id":")" + id + R"(","action":"notes.add","caller":"user","revision":1,"proposal":null})");
  EXPECT_TRUE(
      is_error(wire->call("studio.core.invoke", invoke(id, "notes.add", {}, true)), "studio_preview_read_only"));
  // Later calls found the core running.
  EXPECT_EQ(wire->events_like("studio.core.changed", R"({"id":")" + id + R"(","running":true})"), 1u);
}

TEST_F(StudioCoreE2E, TrustAndDeveloperModeDecideWhetherANativeCoreRuns) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "studio_core_untrusted"));
  EXPECT_TRUE(processes_naming(install_dir(id).string()).empty());

  // Developer mode lets it start; turning it off cuts the core off even during a call.
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.developer.set", json::Object{{"enabled", true}}))),
            R"({"developer_mode":true})");
  ASSERT_TRUE(wire->call("studio.tools", id_params(id)).as_object().contains("result"));
  const std::string entry = entry_of(id);
  EXPECT_FALSE(processes_naming(entry).empty());
  const std::string waiting = wire->send("studio.core.invoke", invoke(id, "slow.wait", json::Object{{"ms", 20000}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(install_dir(id) / "data" / "slow.started"); }));
  wire->forget_events();
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.developer.set", json::Object{{"enabled", false}}))),
            R"({"developer_mode":false})");
  EXPECT_EQ(wire->events_like("studio.changed", R"({"developer_mode":false})"), 1u);
  const auto cut = wire->await_reply(waiting, 10s);
  ASSERT_TRUE(cut);
  EXPECT_NE(result_of(*cut).at("status"), json::Value("completed")) << json::to_string(*cut);
  EXPECT_TRUE(eventually([&] { return processes_naming(entry).empty(); }));
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "studio_core_untrusted"));

  // Trust holds for this package only: a new version is untrusted again.
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  ASSERT_TRUE(wire->call("studio.tools", id_params(id)).as_object().contains("result"));
  ASSERT_EQ(install(pack_page(scratch.path(), "1.0.1")), id);
  const auto list = wire->call("studio.list", json::Object{});
  EXPECT_EQ(result_of(list).at("items").at(0).at("trusted"), json::Value(false)) << json::to_string(list);
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "studio_core_untrusted"));
}

TEST_F(StudioCoreE2E, OnlyAFolderTheStudioDeclaresAndThatExposesLittleIsGrantedAndBound) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  const auto grant = [&](const std::string& key, const fs::path& path) {
    return wire->call("studio.folder.grant", json::Object{{"id", id}, {"key", key}, {"path", path.string()}});
  };
  EXPECT_TRUE(is_error(grant("docs", "/"), "studio_folder_too_broad"));
  EXPECT_TRUE(is_error(grant("docs", home.path()), "studio_folder_too_broad"));
  EXPECT_TRUE(is_error(grant("docs", data.path() / "studios"), "studio_folder_too_broad"));
  EXPECT_TRUE(is_error(grant("docs", home.path() / "missing"), "studio_folder_unavailable"));
  EXPECT_TRUE(is_error(grant("music", home.path() / "Documents"), "studio_folder_unknown"));
  const fs::path documents = fs::canonical(home.path() / "Documents");
  wire->forget_events();
  const auto granted = grant("docs", home.path() / "Documents");
  ASSERT_TRUE(granted.as_object().contains("result")) << json::to_string(granted);
  EXPECT_EQ(json::to_string(result_of(granted)),
            R"({"key":"docs","path":")" + documents.string() + R"(","name":"Documents"})");
  EXPECT_EQ(wire->events_like("studio.changed", R"({"id":")" + id + R"(","access":true})"), 1u);
  const auto settings = wire->call("studio.settings.get", id_params(id));
  EXPECT_NE(json::to_string(settings).find(documents.string()), std::string::npos) << json::to_string(settings);

  // The next start binds it writable, as the manifest asks.
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  const auto shown = wire->call("studio.core.invoke", invoke(id, "folders.show"));
  EXPECT_EQ(json::to_string(result_of(shown).at("data").at("structuredContent").at("folders")),
            R"({"docs":{"path":")" + documents.string() + R"(","access":"read_write"}})")
      << json::to_string(shown);
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.folder.revoke", json::Object{{"id", id}, {"key", "docs"}}))),
            R"({"revoked":true})");
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.core.invoke", invoke(id, "folders.show")))
                                .at("data")
                                .at("structuredContent")),
            R"({"folders":{}})");
}

TEST_F(StudioCoreE2E, WithoutHomeTheAccountsHomeFolderIsStillTooBroad) {
  struct passwd* account = ::getpwuid(::getuid());
  if (account == nullptr || !fs::is_directory(account->pw_dir)) GTEST_SKIP() << "the account has no home folder";
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  wire.reset();
  // env -u takes HOME out of the runtime's environment altogether.
  RuntimeProcess runtime({"-u", "HOME", KOVRA_RUNTIME_PROGRAM}, {}, "/usr/bin/env");
  runtime.send(request("init", "runtime.init", init_params(data.path())));
  ASSERT_TRUE(runtime.read_reply(60s));
  runtime.send(request("g", "studio.folder.grant",
                       json::Object{{"id", id}, {"key", "docs"}, {"path", std::string(account->pw_dir)}}));
  const auto reply = runtime.read_reply(60s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(is_error(*reply, "studio_folder_too_broad")) << json::to_string(*reply);
}

TEST_F(StudioCoreE2E, ADamagedPackageOrAMissingWorkerStartsNothing) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  const std::string entry = entry_of(id);
  for (const auto& package : fs::directory_iterator(install_dir(id) / "packages")) {
    std::ofstream(package.path() / "integrity.json", std::ios::app) << "\n";
  }
  wire->forget_events();
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "studio_package_damaged"));
  EXPECT_TRUE(processes_naming(entry).empty());
  EXPECT_EQ(wire->events_like("studio.core.changed", R"({"id":")" + id + R"(","running":true})"), 0u);

  // A runtime with no worker beside it: a worker core cannot start, a native core still does.
  // Its reaper stays beside it: without its launch guard the runtime starts no program at all.
  const fs::path alone = fs::path(KOVRA_E2E_SCRATCH) / ("runtime-" + std::to_string(::getpid()));
  fs::remove_all(alone);
  fs::create_directories(alone);
  fs::create_hard_link(KOVRA_RUNTIME_PROGRAM, alone / "kovra-agent-runtime");
  fs::create_hard_link(fs::path(KOVRA_RUNTIME_PROGRAM).parent_path() / "kovra-shell-reaper",
                       alone / "kovra-shell-reaper");
  start({}, (alone / "kovra-agent-runtime").string());
  ASSERT_EQ(install(pack_page(scratch.path(), "2.0.0", kWorkerCore)), id);
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "studio_worker_unavailable"));
  ASSERT_EQ(install(pack_page(scratch.path(), "3.0.0")), id);
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  const auto listed = wire->call("studio.tools", id_params(id));
  EXPECT_TRUE(listed.as_object().contains("result")) << json::to_string(listed);
  wire.reset();
  fs::remove_all(alone);
}

TEST_F(StudioCoreE2E, ACoreWithoutAnOpenPageStopsWhenIdle) {
  start({"KOVRA_TEST_STUDIO_IDLE=tick_ms=200,idle_ms=1500"});
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  EXPECT_EQ(json::to_string(result_of(wire->call("studio.page.set", json::Object{{"id", id}, {"open", true}}))), "{}");
  ASSERT_TRUE(wire->call("studio.tools", id_params(id)).as_object().contains("result"));
  const std::string entry = entry_of(id);
  wire->forget_events();
  // Three idle limits with the page open: the core stays.
  EXPECT_FALSE(wire->await_event("studio.core.changed", 4500ms));
  EXPECT_FALSE(processes_naming(entry).empty());
  wire->call("studio.page.set", json::Object{{"id", id}, {"open", false}});
  const auto stopped = wire->await_event("studio.core.changed", 10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::to_string(stopped->at("data")), R"({"id":")" + id + R"(","running":false,"reason":"idle"})");
  EXPECT_TRUE(eventually([&] { return processes_naming(entry).empty(); }));
  // The next call brings it back.
  EXPECT_EQ(result_of(wire->call("studio.core.invoke", invoke(id, "notes.list"))).at("status"),
            json::Value("completed"));
}

// A core that dies at every start is started again at once the first time, then not until its
// back-off has passed: the calls in between are refused without spawning anything.
TEST_F(StudioCoreE2E, ACoreThatKeepsDyingAtStartWaitsBeforeItStartsAgain) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  const fs::path marker = install_dir(id) / "data" / "exit.at.start";
  const fs::path starts = install_dir(id) / "data" / "starts";
  std::ofstream(marker) << "die\n";
  const auto started = [&] {
    std::ifstream in(starts);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "mcp_connection_failed"));
  EXPECT_TRUE(is_error(wire->call("studio.tools", id_params(id)), "mcp_connection_failed"));
  const auto refused = wire->call("studio.tools", id_params(id));
  ASSERT_TRUE(refused.as_object().contains("error")) << json::to_string(refused);
  EXPECT_TRUE(refused.at("error").at("message").as_string().starts_with("studio_core_unstable: "))
      << json::to_string(refused);
  EXPECT_EQ(started(), 2);

  fs::remove(marker);
  json::Value listed;
  ASSERT_TRUE(eventually([&] {
    listed = wire->call("studio.tools", id_params(id));
    return listed.as_object().contains("result");
  }, 10)) << json::to_string(listed);
  EXPECT_EQ(started(), 3);
}

TEST_F(StudioCoreE2E, TheRuntimeBacksAStoreUpWhileTheCoreWritesIt) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      wire->call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
  const std::string churn = wire->send("studio.core.invoke", invoke(id, "store.churn", json::Object{{"ms", 4000}}));
  ASSERT_TRUE(eventually([&] {
    return shell_output("sqlite3 '" + (install_dir(id) / "data" / "stores" / "main.sqlite").string() +
                        "' 'SELECT count(*) FROM notes'") > "0";
  }));
  const auto backup = wire->call("studio.backup.create", id_params(id));
  ASSERT_TRUE(backup.as_object().contains("result")) << json::to_string(backup);
  const auto written = wire->await_reply(churn, 30s);
  ASSERT_TRUE(written);
  EXPECT_EQ(result_of(*written).at("status"), json::Value("completed")) << json::to_string(*written);
  EXPECT_GT(result_of(*written).at("data").at("structuredContent").at("written").as_int64(), 0);
  // Every backup taken is a whole, sound database.
  std::size_t checked = 0;
  for (const auto& file : fs::directory_iterator(install_dir(id) / "backups" / "main")) {
    if (file.path().extension() != ".sqlite") continue;
    EXPECT_EQ(shell_output("sqlite3 '" + file.path().string() + "' 'PRAGMA integrity_check'"), "ok");
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// A worker core's SQL, memory and sandbox as the runtime starts it under bubblewrap.
const std::string kBoundsScript =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("notes.list":{title:"Ghi chú",effect:"read",run:()=>s.stores.main.all("SELECT count(*) AS n FROM notes")},)js"
    R"js("sql.run":{title:"SQL",effect:"write",input:{type:"object"},run:i=>s.stores.main.run(i.sql)},)js"
    R"js("memory.wasm":{title:"t",effect:"read",run:()=>{const m=[];for(let i=0;i<3;i++){)js"
    R"js(const w=new WebAssembly.Memory({initial:4096});new Uint8Array(w.buffer).fill(1);)js"
    R"js(m.push(w)}return m.length}},)js"
    R"js("memory.buffers":{title:"t",effect:"read",run:()=>{const a=[];for(let i=0;i<128;i++){)js"
    R"js(const b=new ArrayBuffer(1<<22);new Uint8Array(b).fill(1);a.push(b,)js"
    R"js(new Float64Array(1<<19).fill(i))}return a.length}},)js"
    R"js("memory.strings":{title:"t",effect:"read",run:()=>{const a=[];for(let i=0;i<64;)js"
    R"js(i++)a.push(String(i).padEnd(1<<24,"y").toUpperCase());)js"
    R"js(return a.length}}})}};)js"
    "\n";

// The text a failed action answered with.
std::string failure_text(const json::Value& reply) {
  const auto* result = reply.as_object().if_contains("result");
  if (result == nullptr || result->at("status") != json::Value("failed"))
    return "not failed: " + json::to_string(reply);
  return json::to_string(result->at("data").at("content").at(0).at("text"));
}

// The worker process of an install (bubblewrap's processes name the install too); 0 when none runs.
int worker_of(const fs::path& install) {
  for (const int pid : processes_naming(install.string())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(in, program, '\0');
    if (program.ends_with("/kovra-studio-worker")) return pid;
  }
  return 0;
}

// Every road to memory ends at the core's bound: the sandboxed worker refuses each with the
// engine's out-of-memory (WebAssembly is not there at all), its peak resident size stays within
// the bound of what it held idle, the kernel's data-size limit stands beside the engine's own, and
// the core's next call is answered as before.
TEST_F(StudioCoreE2E, AWorkerCoresMemoryEndsAtItsBound) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0", kWorkerCore, kBoundsScript));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(result_of(wire->call("studio.core.invoke", invoke(id, "notes.list"))).at("status"),
            json::Value("completed"));
  const int worker = worker_of(install_dir(id));
  ASSERT_NE(worker, 0);
  const auto idle = status_bytes(worker, "VmHWM");
  ASSERT_TRUE(idle);
  const auto limit = data_limit(worker);
  ASSERT_TRUE(limit) << "the worker runs without a data-size limit";
  const std::size_t allowed = resident_bound(kCoreDataBytes + kEngineOwnBytes, true);
  EXPECT_LE(*limit, status_bytes(worker, "VmData").value_or(0) + allowed);

  const std::vector<std::pair<std::string, std::string>> roads = {
      {"memory.wasm", R"("WebAssembly is not defined")"},
      {"memory.buffers", R"("out of memory")"},
      {"memory.strings", R"("out of memory")"},
  };
  for (const auto& [action, text] : roads) {
    EXPECT_EQ(failure_text(wire->call("studio.core.invoke", invoke(id, action))), text) << action;
  }
  const auto peak = status_bytes(worker, "VmHWM");
  ASSERT_TRUE(peak) << "the worker did not survive";
  EXPECT_LT(*peak, *idle + resident_bound(kCoreDataBytes)) << *peak / kMiB << " MiB";
  EXPECT_EQ(worker_of(install_dir(id)), worker);
  EXPECT_EQ(result_of(wire->call("studio.core.invoke", invoke(id, "notes.list"))).at("status"),
            json::Value("completed"));
}

// A core whose action ran out of memory keeps its worker: the budget refused the loop's array
// buffers and nothing else would have collected them, so every later request failed (or the next
// reply's own allocation ended the worker). The ten calls and the store call after the loop
// complete in the same worker, whose resident size comes back near what it was before the loop.
TEST_F(StudioCoreE2E, AWorkerCoreServesOnAfterItsOwnOutOfMemory) {
  const std::string script =
      R"js(var __kovraStudioModule={default:{factory:s=>({)js"
      R"js("notes.list":{title:"Ghi chú",effect:"read",)js"
      R"js(run:()=>s.stores.main.all("SELECT count(*) AS n FROM notes")},)js"
      R"js("ok.ping":{title:"t",effect:"read",run:()=>"ok"},)js"
      R"js("memory.fill":{title:"t",effect:"read",run:()=>{const a=[];for(;;)a.push(new ArrayBuffer(4096))}}})}};)js"
      "\n";
  const std::string id = install(pack_page(scratch.path(), "1.0.0", kWorkerCore, script));
  ASSERT_FALSE(id.empty());
  const auto completes = [&](const std::string& action) {
    const auto reply = wire->call("studio.core.invoke", invoke(id, action));
    return reply.as_object().contains("result") && result_of(reply).at("status") == json::Value("completed");
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(completes("notes.list"));
  const int worker = worker_of(install_dir(id));
  ASSERT_NE(worker, 0);
  const auto before = status_bytes(worker, "VmRSS");
  ASSERT_TRUE(before);

  EXPECT_EQ(failure_text(wire->call("studio.core.invoke", invoke(id, "memory.fill"))), R"("out of memory")");
  for (int i = 0; i < 10; ++i) {
    const auto reply = wire->call("studio.core.invoke", invoke(id, "ok.ping"));
    ASSERT_TRUE(reply.as_object().contains("result")) << "call " << i << ": " << json::to_string(reply);
    EXPECT_EQ(result_of(reply).at("data").at("structuredContent"), json::Value("ok")) << json::to_string(reply);
  }
  const auto listed = wire->call("studio.core.invoke", invoke(id, "notes.list"));
  EXPECT_EQ(json::to_string(result_of(listed).at("data").at("structuredContent")), R"([{"n":0}])")
      << json::to_string(listed);
  EXPECT_EQ(worker_of(install_dir(id)), worker);
  const auto after = status_bytes(worker, "VmRSS");
  const auto peak = status_bytes(worker, "VmHWM");
  ASSERT_TRUE(after && peak);
  std::cout << "worker resident: " << *before / 1024 << " KiB before the loop, " << *peak / 1024 << " KiB at its peak, "
            << *after / 1024 << " KiB after\n";
  EXPECT_LT(*after, *before + kRecoveredSlack) << *before / 1024 << " KiB before, " << *after / 1024 << " KiB after";
}

// A granted folder holding a named pipe with no writer: the core's read of it is refused at once
// and says why (its plain open would wait for a writer for good, and the core with it), and the
// same core answers the read of a plain file next at once. A path with a NUL in it is refused
// whole, never read as the name before the NUL.
TEST_F(StudioCoreE2E, AFolderEntryThatIsNotAFileCannotWedgeTheCore) {
  start({}, KOVRA_INSTALLED_RUNTIME);
  const std::string script =
      R"js(var __kovraStudioModule={default:{factory:s=>({"fs.read":{title:"Đọc",effect:"read",)js"
      R"js(input:{type:"object",properties:{path:{type:"string"}},required:["path"]},)js"
      R"js(run:i=>s.folders.docs.read(i.path)}})}};)js"
      "\n";
  const std::string id = install(pack_page(scratch.path(), "1.0.0", kWorkerCore, script));
  ASSERT_FALSE(id.empty());
  const fs::path documents = home.path() / "Documents";
  ASSERT_EQ(::mkfifo((documents / "f").c_str(), 0600), 0);
  std::ofstream(documents / "a.txt") << "plain";
  std::ofstream(documents / "secret.txt") << "kept";
  const auto granted =
      wire->call("studio.folder.grant", json::Object{{"id", id}, {"key", "docs"}, {"path", documents.string()}});
  ASSERT_TRUE(granted.as_object().contains("result")) << json::to_string(granted);
  const auto read = [&](const std::string& path) {
    return wire->call("studio.core.invoke", invoke(id, "fs.read", json::Object{{"path", path}}));
  };
  const auto text_of = [](const json::Value& reply) {
    const auto* result = reply.as_object().if_contains("result");
    if (result == nullptr) return "no result: " + json::to_string(reply);
    return std::string(result->at("data").at("content").at(0).at("text").as_string());
  };

  const auto began = std::chrono::steady_clock::now();
  const auto pipe = read("f");
  EXPECT_EQ(result_of(pipe).at("status"), json::Value("failed")) << json::to_string(pipe);
  EXPECT_EQ(text_of(pipe), "f không phải tệp thường (ống, thiết bị hay socket) nên không đọc được.");
  const int worker = worker_of(install_dir(id));
  const auto plain = read("a.txt");
  EXPECT_EQ(result_of(plain).at("status"), json::Value("completed")) << json::to_string(plain);
  EXPECT_EQ(result_of(plain).at("data").at("structuredContent"), json::Value("plain"));
  // Before, the pipe's read held the core until the runtime gave up on it 80 s later, and every
  // call after it waited as long.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
  EXPECT_EQ(worker_of(install_dir(id)), worker);

  const std::string with_nul("a.txt\0../../secret.txt", 22);
  const auto cut = read(with_nul);
  EXPECT_EQ(result_of(cut).at("status"), json::Value("failed")) << json::to_string(cut);
  EXPECT_EQ(text_of(cut), "Đường dẫn a.txt\\u0000../../secret.txt có ký tự NUL.");
}

// The runtime's tables keep their shape: each schema change a core may try on them, or under
// their names, is refused by the store authorizer, and the store's schema and migration records
// read the same before and after. The index and the trigger of ours are planted beforehand, as a
// later runtime may keep its own.
TEST_F(StudioCoreE2E, AWorkerCoreCannotReshapeTheRuntimesTables) {
  const std::string id = install(pack_page(scratch.path(), "1.0.0", kWorkerCore, kBoundsScript));
  ASSERT_FALSE(id.empty());
  const std::string store = (install_dir(id) / "data" / "stores" / "main.sqlite").string();
  const auto cli = [&](const std::string& what) { return shell_output("sqlite3 '" + store + "' '" + what + "'"); };
  cli("CREATE INDEX kovra_studio_migrations_name ON kovra_studio_migrations(name); "
      "CREATE TRIGGER kovra_studio_meta_kept BEFORE DELETE ON kovra_studio_meta BEGIN SELECT RAISE(ABORT, \"kept\"); "
      "END;");
  const std::string schema = cli(".schema");
  const std::string records = cli("SELECT * FROM kovra_studio_migrations");
  ASSERT_NE(schema.find("kovra_studio_meta_kept"), std::string::npos) << schema;
  ASSERT_NE(records, "");

  const std::vector<std::string> refused = {
      "CREATE UNIQUE INDEX one_name ON kovra_studio_migrations(name)",
      "CREATE INDEX meta_value ON kovra_studio_meta(value)",
      "CREATE INDEX kovra_studio_notes_body ON notes(body)",
      "DROP INDEX kovra_studio_migrations_name",
      "CREATE TRIGGER renumber AFTER INSERT ON kovra_studio_migrations BEGIN DELETE FROM notes; END",
      "CREATE TRIGGER kovra_studio_notes_added AFTER INSERT ON notes BEGIN SELECT 1; END",
      "DROP TRIGGER kovra_studio_meta_kept",
      "CREATE TABLE kovra_studio_shadow(x)",
      "CREATE TABLE KOVRA_STUDIO_SHADOW(x)",
      "CREATE VIEW kovra_studio_view AS SELECT 1",
      "DROP TABLE kovra_studio_migrations",
      "ALTER TABLE kovra_studio_meta ADD COLUMN extra TEXT",
  };
  for (const auto& sql : refused) {
    EXPECT_EQ(failure_text(wire->call("studio.core.invoke", invoke(id, "sql.run", json::Object{{"sql", sql}}))),
              R"("not authorized")")
        << sql;
  }
  EXPECT_EQ(cli(".schema"), schema);
  EXPECT_EQ(cli("SELECT * FROM kovra_studio_migrations"), records);
  // The core's own tables still take an index.
  EXPECT_EQ(
      result_of(wire->call("studio.core.invoke",
                           invoke(id, "sql.run", json::Object{{"sql", "CREATE INDEX notes_body ON notes(body)"}})))
          .at("status"),
      json::Value("completed"));
}

}  // namespace
}  // namespace kovra::e2e

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// A runtime whose runs' model the loopback provider plays, with the page Studio installed, trusted
// and its core started: the catalog ids of its actions by name, and a run's params granting some.
class StudioCoreInUseE2E : public ::testing::Test {
 protected:
  void start(const std::string& timing) {
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                         std::vector<std::string>{"HOME=" + home.path().string(), timing}),
        data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(
        call("account.session", json::Object{{"identity", "person@example.com"}}).as_object().contains("result"));
    const auto installed =
        call("studio.package.install", json::Object{{"path", pack_page(scratch.path(), "1.0.0").string()}});
    ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
    id = std::string(result_of(installed).at("studio").at("id").as_string());
    ASSERT_TRUE(call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));
    const auto tools = call("studio.tools", id_params(id));
    ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
    for (const auto& view : result_of(tools).at("tools").as_array()) {
      actions[std::string(view.at("name").as_string())] = std::string(view.at("id").as_string());
    }
  }

  json::Value call(std::string_view method, json::Value params) {
    return session->call(method, std::move(params)).value_or(json::Value(nullptr));
  }

  static json::Object run_params(json::Array granted) {
    auto params = RunSession::start_params("Wait a while", std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    params["permissions"].as_object()["mcp_tools"] = std::move(granted);
    return params;
  }

  TempDir data;
  TempDir scratch;
  TempDir home;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
  std::string id;
  std::map<std::string, std::string> actions;
};

// A run whose model calls the core's slow action through MCP holds the Studio: replacing it, and
// changing its folders or trust, wait until the call is over, and the idle stop leaves the core
// alone while the call runs far past the idle limit. The call lasts until the test lets it end.
TEST_F(StudioCoreInUseE2E, ARunsCallHoldsTheStudioUntilItEnds) {
  fs::create_directories(home.path() / "Documents");
  start("KOVRA_TEST_STUDIO_IDLE=tick_ms=200,idle_ms=4000");
  if (HasFatalFailure()) return;
  const std::string slow = actions["slow.wait"];
  const std::string purge = actions["notes.purge"];
  ASSERT_FALSE(slow.empty());
  ASSERT_FALSE(purge.empty());

  // The page's own action is granted too, yet the model never finds it.
  provider.push(FakeReply::events(call_frames("resp_0", {{"call_0", "tool_search", json::Object{{"query", purge}}}})));
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", "tool_search", json::Object{{"query", slow}}}})));
  provider.push(FakeReply::events(
      call_frames("resp_2", {{"call_2", slow, json::Object{{"ms", 60000}, {"until", "slow.release"}}}})));
  provider.push(FakeReply::events(answer_frames("resp_3", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Wait\"})"})));
  const auto started = session->start(run_params(json::Array{slow, purge}));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const fs::path install = data.path() / "studios" / id;
  ASSERT_TRUE(eventually([&] { return fs::exists(install / "data" / "slow.started"); }, 60));
  const auto call_seen = std::chrono::steady_clock::now();

  const fs::path newer = pack_page(scratch.path(), "1.1.0");
  EXPECT_TRUE(is_error(call("studio.package.install", json::Object{{"path", newer.string()}}), "studio_in_use"));
  EXPECT_TRUE(is_error(call("studio.folder.grant", json::Object{{"id", id}, {"key", "docs"},
                                                                 {"path", (home.path() / "Documents").string()}}),
                       "studio_in_use"));
  EXPECT_TRUE(is_error(call("studio.folder.revoke", json::Object{{"id", id}, {"key", "docs"}}), "studio_in_use"));
  EXPECT_TRUE(is_error(call("studio.trust.set", json::Object{{"id", id}, {"trusted", false}}), "studio_in_use"));
  // Nothing changed: the same version, still trusted, no folder granted.
  const auto item = result_of(call("studio.list", json::Object{})).at("items").at(0);
  EXPECT_EQ(item.at("version"), json::Value("1.0.0"));
  EXPECT_EQ(item.at("trusted"), json::Value(true));
  EXPECT_EQ(json::to_string(result_of(call("studio.core.invoke", invoke(id, "folders.show"))).at("data").at(
                "structuredContent")),
            R"({"folders":{}})");
  // Past the idle limit and a few ticks of the reaper since the call began, it lets the call end.
  std::this_thread::sleep_until(call_seen + 5s);
  std::ofstream(install / "data" / "slow.release") << "go\n";

  const auto finished = session->read_until([&](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("run_id") == json::Value(run_id) && event->at("kind") == "run.finished";
  }, 60s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));
  const auto sent = provider.requests();
  ASSERT_GE(sent.size(), 4u);
  for (const auto& request : sent) {
    const auto declared = declared_tools(request.body);
    EXPECT_EQ(std::find(declared.begin(), declared.end(), purge), declared.end());
  }
  const auto loaded = declared_tools(sent[2].body);
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), slow), loaded.end()) << sent[2].body;
  const auto output = call_output(sent[3].body, "call_2");
  ASSERT_TRUE(output) << sent[3].body;
  EXPECT_EQ(output->at("outcome"), json::Value("succeeded")) << json::to_string(*output);

  const auto replaced = call("studio.package.install", json::Object{{"path", newer.string()}});
  ASSERT_TRUE(replaced.as_object().contains("result")) << json::to_string(replaced);
  EXPECT_EQ(result_of(replaced).at("studio").at("version"), json::Value("1.1.0"));
}

// A run's call and a restore exclude each other: a run that starts once the restore found the core
// free (the test build holds the restore there, before the core's stop) has its call refused
// before anything is sent, so the core never runs it and the restore ends as asked.
TEST_F(StudioCoreInUseE2E, ARunsCallInsideARestoresClaimIsRefusedBeforeItIsSent) {
  start("KOVRA_TEST_STUDIO_STOP_PAUSE_MS=6000");
  if (HasFatalFailure()) return;
  const std::string slow = actions["slow.wait"];
  ASSERT_FALSE(slow.empty());
  const auto backups = call("studio.backup.create", id_params(id));
  ASSERT_TRUE(backups.as_object().contains("result")) << json::to_string(backups);
  const json::Value backup = result_of(backups).at("items").at(0).at("id");

  // Every claim pauses, the trust given at the start's included: the restore's comes after those.
  const fs::path log = data.path() / "logs" / "runtime.log";
  const auto pauses = [&] {
    const std::string text = ts::read_bytes(log);
    std::size_t n = 0;
    for (auto at = text.find(R"("event":"studio_test_pause")"); at != std::string::npos;
         at = text.find(R"("event":"studio_test_pause")", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t before = pauses();
  ASSERT_TRUE(session->program().send(
      request("restore", "studio.backup.restore", json::Object{{"id", id}, {"backup", backup}})));
  ASSERT_TRUE(eventually([&] { return pauses() > before; }));

  provider.push(FakeReply::events(call_frames("resp_0", {{"call_0", "tool_search", json::Object{{"query", slow}}}})));
  provider.push(FakeReply::events(call_frames("resp_1", {{"call_1", slow, json::Object{{"ms", 10}}}})));
  provider.push(FakeReply::events(answer_frames("resp_2", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Wait\"})"})));
  const auto started = session->start(run_params(json::Array{slow}));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(run_id, "run.finished", 60s));
  const auto sent = provider.requests();
  ASSERT_GE(sent.size(), 3u);
  const auto output = call_output(sent[2].body, "call_1");
  ASSERT_TRUE(output) << sent[2].body;
  EXPECT_EQ(output->at("outcome"), json::Value("rejected")) << json::to_string(*output);
  EXPECT_FALSE(fs::exists(data.path() / "studios" / id / "data" / "slow.started"));

  std::optional<json::Value> restored;
  for (const auto& line : session->lines_seen()) {
    if (line.as_object().contains("id") && line.at("id") == json::Value("restore")) restored = line;
  }
  if (!restored) restored = session->reply_to("restore");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->as_object().contains("result")) << json::to_string(*restored);
}

}  // namespace
}  // namespace kovra::e2e
