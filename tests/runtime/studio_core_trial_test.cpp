// The trial run of a Studio core: hand-written cores run by the real worker in the real sandbox,
// each finding read back from the report; the worker's load-check verdict; and the declaration
// rules of one action, judged on catalog records the worker could never publish.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/drafts/action_annotations.hpp"
#include "kovra/runtime/drafts/core_load_check.hpp"
#include "kovra/runtime/drafts/core_trial.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Both core declarations are spliced into manifest_text as raw JSON, so each must be a complete
// object. The worker entry has to equal the path under which the cases store their script,
// core/core.js.
const std::string kWorkerCore = R"({"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"})";
// The two placeholders stand for the running machine: on linux-x86_64 the entry becomes
// core/linux-x86_64/core. That is where the native case puts its program, and a package holding
// just core/macos-aarch64/core has no match.
const std::string kNativeCore = R"({"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"})";

std::string manifest_text(const std::string& core) {
  return R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi":"Ghi chú"},"version":"1.0.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("connections":[{"kind":"api_key","key":"svc","title":{"en":"Service"},"hosts":["api.service.example"],)"
         R"("inject":{"header":{"name":"X-Api-Key"}}}],"core":)" +
         core + "}";
}

// Wraps the inside of an object literal as the module global the worker loads. The actions sit
// within the factory's arrow function, which is why their code can use its argument `s`. An empty
// string gives a factory that returns {}, a module that loads but has no action.
std::string module(const std::string& actions) {
  return "var __kovraStudioModule={default:{factory:s=>({" + actions + "})}};\n";
}

// Examples, empty tries and untried actions of every kind, with the declarations the worker lets
// through broken: a caller other than "user", a schema without a type, examples that are no list,
// and two context marks. Every call carries the call metadata; an outside request during the
// check is refused, and the core says so.
const std::string kFindingsCore = module(
    R"js("notes.ok":{title:"Xem",effect:"read",context:true,run:()=>({n:0})},)js"
    R"js("notes.peek":{title:"Nhìn",effect:"read",context:true,caller:"agent",run:()=>1},)js"
    R"js("notes.fail":{title:"Hỏng",effect:"read",input:{type:"object",properties:{x:{type:"number"}}},)js"
    R"js(examples:[{"x":1}],run:()=>{throw new Error("ví dụ hỏng")}},)js"
    R"js("notes.empty":{title:"Trống",effect:"read",run:()=>{throw new Error("kho trống")}},)js"
    R"js("notes.long":{title:"Dài",effect:"read",examples:[{}],run:()=>{throw new Error("é".repeat(500))}},)js"
    R"js("notes.add":{title:"Thêm",effect:"write",run:()=>1},)js"
    R"js("notes.find":{title:"Tìm",effect:"read",input:{type:"object",properties:{q:{type:"string"}},)js"
    R"js(required:["q"]},)js"
    R"js(run:()=>1},)js"
    R"js("notes.pick":{title:"Chọn",effect:"read",caller:"user",)js"
    R"js(input:{type:"object",properties:{id:{type:"string"}},required:["id"]},run:()=>1},)js"
    R"js("notes.odd":{title:"Lạ",effect:"read",input:{properties:{}},examples:5,run:()=>1},)js"
    R"js("notes.meta":{title:"Ngữ cảnh",effect:"read",examples:[{}],run:(i,)js"
    R"js(c)=>{throw new Error(JSON.stringify(c))}},)js"
    R"js("net.try":{title:"Mạng",effect:"read",examples:[{}],run:async()=>{)js"
    R"js(try{await s.connections.svc.fetch("https://api.service.example/")}catch(e){throw new Error(e.code+" | )js"
    R"js("+e.message)}}})js");

// The first example keeps the single-threaded worker busy past the limit; the second is sent all
// the same and answered once the first is done, and the next action is still called.
const std::string kSlowCore = module(
    R"js("slow.wait":{title:"Chờ",effect:"read",input:{type:"object",properties:{wait:{type:"boolean"}}},)js"
    R"js(examples:[{"wait":true},{"wait":false}],)js"
    R"js(run:i=>{if(i.wait){const t=Date.now();while(Date.now()-t<12000){}}return 1}},)js"
    R"js("slow.after":{title:"Sau",effect:"read",examples:[{}],run:()=>{throw new Error("vẫn được gọi")}})js");

// One trial and the report it must leave. Cases are filled by position, so a new field belongs at
// the end with a default; the cases that stop at the core stage already rely on that and end at
// actions_stage.
struct TrialCase {
  std::string name;
  std::string core;                                        // the manifest's core declaration
  std::vector<std::pair<std::string, std::string>> files;  // package files
  std::string worker;  // none: `check_core` itself, which finds no worker beside this test program
  // Findings are compared as whole vectors, so both the wording and the order in these lists
  // count.
  Texts core_problems;
  Texts core_warnings;
  // Stands for two expectations at once: the report has an actions stage, and the run returned a
  // value. When false, the two action lists below are not compared.
  bool actions_stage = true;
  Texts action_problems{};
  Texts action_warnings{};
  std::string native_program{};  // copied to the native entry with mode 0644
};

// Runs each case in a folder of its own: package files are written, the manifest is parsed by the
// real parser, the trial runs to its end, and the report is compared stage by stage.
TEST(StudioCoreTrial, TrialFindings) {
  // The core throws 500 letters and the report keeps 300. The letter takes two bytes in UTF-8, so
  // this pins a limit counted in characters: 300 bytes would leave just 150 letters.
  const std::string long_text = [] {
    std::string out;
    for (int i = 0; i < 300; ++i) out += "é";
    return out;
  }();
  // In the findings case a failing example is a problem, while a failure of notes.empty, called
  // with no example given, is just a warning. Write actions, actions with required arguments and
  // user-only actions are not tried without examples. In the slow case the loop spins for 12000 ms
  // against a limit of 10 seconds, so one example is reported, while {"wait":false} adds nothing.
  // The native case expects no finding although its program was stored without an execute bit.
  const std::vector<TrialCase> cases = {
      {"findings",
       kWorkerCore,
       {{"core/core.js", kFindingsCore}},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {"notes.odd: inputSchema phải là một object.",
        "notes.odd: kovra.studio/examples phải là danh sách các object đầu vào.",
        "Chỉ được đánh dấu kovra.studio/context cho đúng một hành động đọc không có tham số bắt buộc."},
       {"notes.peek: kovra.studio/caller chỉ có nghĩa với \"user\"; giá trị khác bị bỏ qua."},
       true,
       {"notes.fail với ví dụ {\"x\":1} báo lỗi: ví dụ hỏng", "notes.long với ví dụ {} báo lỗi: " + long_text,
        // The Studio declares no locales: the first of its name's, in sorted order.
        R"(notes.meta với ví dụ {} báo lỗi: {"caller":"agent","locale":"en","settings":{},"runId":null})",
        "net.try với ví dụ {} báo lỗi: studio_connection_unavailable | Lúc kiểm, Studio không gọi dịch vụ ngoài."},
       {"notes.empty trên kho trống trả lời: kho trống",
        "notes.add chưa có ví dụ (kovra.studio/examples) nên chưa được chạy thử.",
        "notes.find, cần tham số nhưng chưa có ví dụ (kovra.studio/examples) nên chưa được chạy thử.",
        "notes.pick chưa có ví dụ (kovra.studio/examples) nên chưa được chạy thử."}},
      {"a call that never answers",
       kWorkerCore,
       {{"core/core.js", kSlowCore}},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {},
       {},
       true,
       {"slow.wait với {\"wait\":true} không trả lời trong 10 giây.", "slow.after với ví dụ {} báo lỗi: vẫn được gọi"},
       {}},
      {"a load check that says ok and exits with status 1",
       kWorkerCore,
       {{"core/core.js", module("")}},
       KOVRA_STUDIO_TEST_CORE,
       {},
       {},
       true,
       {},
       {}},
      {"a native core without its execute bit",
       kNativeCore,
       {},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {},
       {},
       true,
       {},
       {},
       KOVRA_STUDIO_TEST_CORE},
      {"a core that publishes no action",
       kWorkerCore,
       {{"core/core.js", module("")}},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {"Lõi không khởi động hoặc không công bố hành động: studio_core_unavailable"},
       {},
       false},
      {"no worker beside this program",
       kWorkerCore,
       {{"core/core.js", module("")}},
       "",
       {"studio_worker_unavailable"},
       {},
       false},
      {"a core that does not load",
       kWorkerCore,
       {{"core/core.js", "throw new Error('hỏng lúc nạp');\n"}},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {"Lõi không nạp được: Error: hỏng lúc nạp"},
       {},
       false},
      {"no entry for this machine",
       kNativeCore,
       {{"core/macos-aarch64/core", "#!/bin/sh\n"}},
       KOVRA_STUDIO_WORKER_PROGRAM,
       {"Gói không có lõi cho máy này (linux-x86_64)."},
       {},
       false},
  };

  // The runtime is shared by the cases, while folder, inputs and report are made anew inside the
  // loop, so no finding or file carries over to the next case.
  async::Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir dir;
    // Resolves links in the temporary path first, so the package, data and root folders below all
    // share one real prefix.
    const fs::path root = fs::canonical(dir.path());
    CoreCheckInputs inputs;
    inputs.package_folder = root / "package";
    inputs.data_folder = root / "data";
    inputs.studio_root = root;
    // The data folder has to be made here because nothing is written into it; the package folder
    // comes into being as the parent of the files stored in it.
    fs::create_directories(inputs.data_folder);
    for (const auto& [path, text] : c.files) {
      fs::create_directories((inputs.package_folder / path).parent_path());
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the trial reads the file. Binary mode keeps the script's bytes as written.
      std::ofstream(inputs.package_folder / path, std::ios::binary) << text;
    }
    if (!c.native_program.empty()) {
      // The machine name is spelled out instead of computed, as it is in the expected message of
      // the last case, so both cases hold on linux-x86_64.
      const fs::path entry = inputs.package_folder / "core" / "linux-x86_64" / "core";
      fs::create_directories(entry.parent_path());
      fs::copy_file(c.native_program, entry);
      // Replaces the whole mode, which is the default of fs::permissions, so execute bits that
      // came along with the copied program are cleared. It must follow the copy.
      fs::permissions(entry, fs::perms(0644));
    }
    // A manifest that does not parse ends the whole test at the assertion below, not just this
    // case, since the remaining steps need its value.
    auto manifest = studio_contract::StudioManifest::from_json_text(manifest_text(c.core));
    ASSERT_TRUE(manifest) << manifest.error().message;
    inputs.manifest = *manifest;
    // The dereference relies on manifest_text putting a core member into every manifest it builds.
    inputs.core = *manifest->core;

    // Passed by reference and filled during the run, so what was found can be read even when the
    // run returns no value.
    ValidationReport report;
    // Just one branch is evaluated, so the inputs are moved once. An empty worker name selects
    // check_core, which looks for the worker itself; the other cases name the program to start.
    auto actions = c.worker.empty() ? runtime.block_on(check_core(std::move(inputs), report))
                                    : runtime.block_on(run_core_trial(std::move(inputs), report, fs::path(c.worker)));
    // Points into the report and is checked for null before use. The core stage must be there in
    // each case, even when it has nothing to tell.
    const auto* core = report.find(kCoreStage);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->problems, c.core_problems);
    EXPECT_EQ(core->warnings, c.core_warnings);
    EXPECT_FALSE(core->skipped);
    const auto* tried = report.find(kActionsStage);
    // Compares presence with expectation in both directions: an actions stage that appears after a
    // core failure is as wrong as one that is missing.
    ASSERT_EQ(tried != nullptr, c.actions_stage);
    // Findings alone do not take the value away: the first case has core problems and action
    // problems and still returns its actions.
    EXPECT_EQ(actions.has_value(), c.actions_stage);
    // The absence was confirmed just above, so there is nothing left to compare for this case.
    if (tried == nullptr) continue;
    EXPECT_EQ(report.stages().front().name, kCoreStage);  // "core" before "actions"
    EXPECT_EQ(tried->problems, c.action_problems);
    EXPECT_EQ(tried->warnings, c.action_warnings);
  }
}

// Fills a catalog record directly, so a test can hold declarations of any JSON type. The fixed
// name a.b is the prefix of the messages expected below, and a nullptr argument becomes JSON null,
// meaning nothing was declared.
tools_mcp::CatalogTool action(json::Value annotations, json::Value schema, json::Value meta) {
  tools_mcp::CatalogTool out;
  out.name = "a.b";
  out.annotations = std::move(annotations);
  out.input_schema = std::move(schema);
  out.meta = std::move(meta);
  return out;
}

// Pins how output becomes a verdict. Output cut at its cap fails first, whatever it holds.
// Otherwise a single JSON object with the boolean true in "ok" passes, a false one gives its own
// error text, and anything else falls back to the error stream with white space trimmed from both
// ends.
TEST(StudioCoreTrial, LoadCheckVerdicts) {
  struct Case {
    std::string out;
    std::string err;
    // No value means the core loaded. An empty string is still a failure, one for which there are
    // no words, so the two must not be treated alike.
    std::optional<std::string> failure;
    bool cut = false;
  };
  // The text "true" is not the boolean, so that case reports the trimmed error stream. Two objects
  // in a row are not one JSON document and fail even though both say ok. A byte that is not valid
  // UTF-8 comes back as U+FFFD, the three bytes EF BF BD, which keeps the message valid text.
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"tools\":[]}\n", "a warning on the way\n", std::nullopt},
      // Cut at its cap, even a verdict that begins well is judged by its length alone.
      {"{\"ok\":true,\"tools\":[", "", "kết quả kiểm tra của lõi lớn quá 32 MB.", true},
      {"{\"ok\":false,\"error\":\"Error: hỏng\"}\n", "something else\n", "Error: hỏng"},
      {"{\"ok\":\"true\"}", " \n mất kết nối\t\n", "mất kết nối"},
      {"not json", "", ""},
      {"{\"ok\":true}{\"ok\":true}", "", ""},
      {"", "h\xffng", "h\xEF\xBF\xBDng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(load_check_failure(LoadCheckOutput{c.out, c.err, c.cut}), c.failure);
  }
}

// Breaks the declaration rules one at a time, then together, on records that are otherwise
// correct, so an unexpected finding points at the rule that produced it.
TEST(StudioCoreTrial, AnnotationRules) {
  const json::Object good_annotations{{"title", "Việc"}, {"readOnlyHint", true}};
  const json::Object object_schema{{"type", "object"}};
  // Adds a valid confirm mark so that the meta member under test is the sole possible cause of a
  // finding. Cases about confirm itself call action directly.
  auto with_meta = [&](json::Object meta) {
    meta.emplace("kovra.studio/confirm", "none");
    return action(good_annotations, object_schema, std::move(meta));
  };
  // Uses "approval" where with_meta uses "none"; with the "proposal" of a later case, all three
  // accepted values are exercised.
  auto with_annotations = [&](json::Object annotations) {
    return action(std::move(annotations), object_schema, json::Object{{"kovra.studio/confirm", "approval"}});
  };
  struct Case {
    std::string name;
    tools_mcp::CatalogTool action;
    Texts problems;
    Texts warnings;
  };
  // The expected sentences are exact and are held once here, so a change of wording in the checker
  // needs one edit per rule.
  const std::string title = "a.b thiếu annotations.title (tên hiện cho người dùng).";
  const std::string schema = "a.b: inputSchema phải là một object.";
  const std::string read_only = "a.b chưa nói là đọc hay ghi (annotations.readOnlyHint).";
  const std::string confirm = "a.b: kovra.studio/confirm phải là none, approval hoặc proposal.";
  const std::string undoable = "a.b: kovra.studio/undoable phải là true hoặc false.";
  const std::string examples = "a.b: kovra.studio/examples phải là danh sách các object đầu vào.";
  // The one rule whose breach goes to the warnings; the other six are problems.
  const std::string caller = "a.b: kovra.studio/caller chỉ có nghĩa với \"user\"; giá trị khác bị bỏ qua.";
  // The order within a list matters: title, schema, read_only, confirm, undoable, examples. A
  // title of space, tab and U+3000 counts as empty, so white space goes beyond ASCII. An undoable
  // of null is accepted like a missing one, while the number 1 is not. An empty example list
  // passes, but [{}, 1] fails through its second element.
  const std::vector<Case> cases = {
      {"every rule kept",
       with_meta({{"kovra.studio/undoable", true},
                  {"kovra.studio/caller", "user"},
                  {"kovra.studio/examples", json::Array{json::Object{}}}}),
       {},
       {}},
      {"nothing declared", action(nullptr, json::Object{}, nullptr), {title, schema, read_only, confirm}, {}},
      {"a title of white space", with_annotations({{"title", " \t\u3000"}, {"readOnlyHint", false}}), {title}, {}},
      {"a type that is not exactly object",
       action(good_annotations, json::Object{{"type", "Object"}}, json::Object{{"kovra.studio/confirm", "proposal"}}),
       {schema},
       {}},
      {"a type in a list",
       action(good_annotations, json::Object{{"type", json::Array{"object"}}},
              json::Object{{"kovra.studio/confirm", "none"}}),
       {schema},
       {}},
      {"readOnlyHint as text", with_annotations({{"title", "t"}, {"readOnlyHint", "false"}}), {read_only}, {}},
      {"confirm in another case",
       action(good_annotations, object_schema, json::Object{{"kovra.studio/confirm", "None"}}),
       {confirm},
       {}},
      {"no confirm in a meta object", action(good_annotations, object_schema, json::Object{}), {confirm}, {}},
      {"undoable null is accepted", with_meta({{"kovra.studio/undoable", nullptr}}), {}, {}},
      {"undoable as a number", with_meta({{"kovra.studio/undoable", 1}}), {undoable}, {}},
      {"another caller only warns", with_meta({{"kovra.studio/caller", "agent"}}), {}, {caller}},
      {"no examples is accepted", with_meta({{"kovra.studio/examples", json::Array{}}}), {}, {}},
      {"examples holding a number",
       with_meta({{"kovra.studio/examples", json::Array{json::Object{}, 1}}}),
       {examples},
       {}},
      {"one example not in a list", with_meta({{"kovra.studio/examples", json::Object{}}}), {examples}, {}},
      {"every meta rule broken at once",
       action(
           good_annotations, object_schema,
           json::Object{{"kovra.studio/undoable", "true"}, {"kovra.studio/caller", 1}, {"kovra.studio/examples", "x"}}),
       {confirm, undoable, examples},
       {caller}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidationReport report;
    check_action_annotations(report, c.action);
    // The stage must exist even for a record that keeps every rule, so a check without findings
    // still leaves its mark in the report.
    const auto* core = report.find(kCoreStage);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->problems, c.problems);
    EXPECT_EQ(core->warnings, c.warnings);
  }
}

}  // namespace
}  // namespace kovra::runtime::drafts
