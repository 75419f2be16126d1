// `kovra-agent-runtime --validate-studio` as a developer runs it, on the starter draft with a
// hand-written core, on broken copies of it, and on a package whose native core must run in the
// sandbox: the exit status, the text report on stderr, the one JSON line on stdout, and no
// scratch folder left in the temporary folder afterwards.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/runtime_process.hpp"
#include "kovra/base/json.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

constexpr std::string_view kInterfaceReason =
    "Trang Studio được kiểm khi xem thử (studio.preview): nạp trang, lỗi console, yêu cầu mạng.";

// The starter draft as a new draft's folder holds it, and `core/core.js` written by hand in place
// of the builder's output: the same two actions as the starter's `core/index.ts`.
ts::StudioFiles starter() {
  ts::StudioFiles files;
  files["studio.json"] = R"({
  "contract": 1,
  "id": "local.studio-3f2a9c1e7b4d",
  "name": {
    "vi": "Sổ ghi"
  },
  "version": "1.0.0",
  "locales": [
    "vi"
  ],
  "surfaces": {
    "main": {
      "entry": "ui/index.html",
      "modes": [
        "panel",
        "window"
      ],
      "default": "panel"
    }
  },
  "core": {
    "kind": "worker",
    "source": "core/index.ts",
    "entry": "core/core.js",
    "protocol": "mcp-stdio"
  },
  "actions": "core",
  "stores": [
    {
      "key": "main",
      "kind": "sqlite",
      "migrations": "migrations"
    }
  ]
}
)";
  files["core/index.ts"] = R"ts(import { defineStudio, type CallContext } from "@kovra/studio/core";

type Item = { id: number; title: string; created_at: string };

const say = (ctx: CallContext, vi: string, en: string) => (ctx.locale === "en" ? en : vi);

export default defineStudio(({ stores }) => {
  const db = stores.main;
  const list = () => db.all<Item>("SELECT * FROM items ORDER BY id DESC LIMIT 200");
  return {
    "items.list": { title: "Xem danh sách", effect: "read", context: true, run: () => ({ items: list() }) },
    "items.add": {
      title: "Thêm mục",
      description: "Thêm một mục mới vào danh sách.",
      effect: "write",
      input: {
        type: "object",
        required: ["title"],
        additionalProperties: false,
        properties: { title: { type: "string", title: "Tên", minLength: 1, maxLength: 200 } },
      },
      examples: [{ title: "Mục đầu tiên" }],
      run: (input: { title: string }, ctx: CallContext) => {
        const done = db.run("INSERT INTO items(title) VALUES (?)", [input.title]);
        return { id: done.lastInsertRowid, summary: say(ctx, "Đã thêm ", "Added ") + `"${input.title}"`, items: list() };
      },
    },
  };
});
)ts";
  files["core/core.js"] =
      R"js(var __kovraStudioModule={default:{factory:({stores})=>{const db=stores.main;)js"
      R"js(const list=()=>db.all("SELECT * FROM items ORDER BY id DESC LIMIT 200");)js"
      R"js(const say=(ctx,vi,en)=>ctx.locale==="en"?en:vi;)js"
      R"js(return{"items.list":{title:"Xem danh sách",effect:"read",context:true,run:()=>({items:list()})},)js"
      R"js("items.add":{title:"Thêm mục",description:"Thêm một mục mới vào danh sách.",effect:"write",)js"
      R"js(input:{type:"object",required:["title"],additionalProperties:false,)js"
      R"js(properties:{title:{type:"string",title:"Tên",minLength:1,maxLength:200}}},)js"
      R"js(examples:[{title:"Mục đầu tiên"}],run:(input,ctx)=>{const done=db.run("INSERT INTO items(title) VALUES (?)",)js"
      R"js([input.title]);return{id:done.lastInsertRowid,summary:say(ctx,"Đã thêm ","Added ")+'"'+input.title+'"',)js"
      R"js(items:list()};}}};}}};)js"
      "\n";
  files["migrations/0001_items.sql"] =
      "-- The Studio's data. Each later change of the schema is a new file (0002_..., 0003_...);\n"
      "-- a migration that has run is never edited.\n"
      "CREATE TABLE items(\n"
      "  id INTEGER PRIMARY KEY,\n"
      "  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 200),\n"
      "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
      ");\n";
  files["ui/index.html"] =
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Sổ ghi</title>\n"
      "<link rel=\"stylesheet\" href=\"style.css\">\n<script type=\"module\" src=\"app.js\"></script>\n</head>\n"
      "<body>\n<main>\n<h1 id=\"title\"></h1>\n<form id=\"add\"><input id=\"item\" required maxlength=\"200\">"
      "<button type=\"submit\" data-text=\"add\"></button></form>\n"
      "<p class=\"error\" id=\"error\" role=\"alert\"></p>\n<ul id=\"items\"></ul>\n</main>\n</body>\n</html>\n";
  files["ui/app.js"] = "const studio = window.kovraStudio;\nif (studio) studio.invoke(\"items.list\", {});\n";
  files["ui/style.css"] = "body { margin: 0; padding: 16px; }\n";
  files[".gitignore"] = "core/core.js\n";
  return files;
}

std::string groups_of(const json::Value& report) {
  std::string out;
  for (const auto& group : report.at("groups").as_array()) {
    if (!out.empty()) out += ",";
    out += group.at("group").as_string();
  }
  return out;
}

struct Validated {
  int status = -1;
  std::string out;
  std::string err;
  json::Value report;
};

class ValidateStudio : public ::testing::Test {
 protected:
  // Runs the mode with the system's temporary folder pointed at a folder of the test's own.
  Validated validate(const std::vector<std::string>& operands, const fs::path& tmpdir = {},
                     std::string runtime = {}) {
    std::vector<std::string> args{"--validate-studio"};
    args.insert(args.end(), operands.begin(), operands.end());
    RuntimeProcess program(args, {"TMPDIR=" + (tmpdir.empty() ? temp.path() : tmpdir).string()},
                           std::move(runtime));
    Validated result;
    if (auto line = program.read_line(120s)) result.out = *line;
    result.status = program.wait_exit(120s).value_or(-1);
    result.err = program.stderr_text();
    if (!result.out.empty()) {
      auto parsed = json::parse(result.out);
      EXPECT_TRUE(parsed) << result.out;
      if (parsed) result.report = *parsed;
    }
    return result;
  }

  fs::path folder(const ts::StudioFiles& files, const std::string& name = "draft") {
    const fs::path root = scratch.path() / name;
    ts::write_folder(root, files);
    return root;
  }

  // No scratch folder of the mode is left in the temporary folder.
  bool no_scratch_left() const {
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      if (entry.path().filename().string().rfind("kovra-studio-validate-", 0) == 0) return false;
    }
    return true;
  }

  TempDir temp;
  TempDir scratch;
};


const json::Object& group(const json::Value& report, std::string_view name) {
  for (const auto& g : report.at("groups").as_array()) {
    if (g.at("group").as_string() == name) return g.as_object();
  }
  static const json::Object none;
  ADD_FAILURE() << "no group " << name << " in " << json::to_string(report);
  return none;
}

TEST_F(ValidateStudio, TheUsageLineAndATemporaryFolderNotYetMade) {
  const auto ran = validate({});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "Cách dùng: kovra-agent-runtime --validate-studio <thư mục Studio hoặc file .qxstudio>\n");
  EXPECT_TRUE(no_scratch_left());

  // A temporary folder that does not exist yet is made; what cannot be read is a finding.
  const fs::path missing_tmp = temp.path() / "not/yet";
  const auto absent = validate({(scratch.path() / "absent.qxstudio").string()}, missing_tmp);
  EXPECT_EQ(absent.status, 1) << absent.err;
  EXPECT_EQ(groups_of(absent.report), "manifest");
  EXPECT_TRUE(fs::is_directory(missing_tmp));
  EXPECT_TRUE(fs::is_empty(missing_tmp));
}

TEST_F(ValidateStudio, TheStarterWithItsCorePassesEveryStage) {
  const auto ran = validate({folder(starter()).string(), "ignored"});
  ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
  EXPECT_EQ(groups_of(ran.report), "manifest,skills,data,core,actions,interface");
  EXPECT_EQ(ran.report.at("passed"), json::Value(true));
  EXPECT_EQ(json::to_string(ran.report.at("studio")),
            R"({"id":"local.studio-3f2a9c1e7b4d","version":"1.0.0","name":{"vi":"Sổ ghi"}})");
  EXPECT_EQ(ran.report.at("digest").as_string().size(), 64u);
  EXPECT_EQ(ran.err,
            "manifest: đạt\nskills: đạt\ndata: đạt\ncore: đạt\nactions: đạt\n"
            "interface: chưa kiểm \u2014 " + std::string(kInterfaceReason) + "\n");
  EXPECT_TRUE(no_scratch_left());
}

TEST_F(ValidateStudio, BrokenCopiesOfTheStarterFailInTheirStage) {
  auto twice = starter();
  twice["migrations/0001_items.sql"] += "CREATE TABLE items(x);\n";
  const auto migration = validate({folder(twice, "twice").string()});
  EXPECT_EQ(migration.status, 1) << migration.err;
  EXPECT_EQ(groups_of(migration.report), "manifest,skills,data,core,interface");  // no actions group
  const auto& data = group(migration.report, "data");
  ASSERT_EQ(data.at("problems").as_array().size(), 1u) << json::to_string(migration.report);
  const std::string problem(data.at("problems").as_array().at(0).as_string());
  EXPECT_EQ(problem.rfind("Trên kho trống: ", 0), 0u) << problem;
  EXPECT_EQ(group(migration.report, "core").at("skipped"),
            json::Value("Kho dữ liệu chưa chuẩn bị được nên chưa chạy lõi."));
  EXPECT_NE(migration.err.find("\ndata: LỖI \u2014 Trên kho trống: "), std::string::npos) << migration.err;
  EXPECT_NE(migration.err.find("\ncore: chưa kiểm \u2014 Kho dữ liệu chưa chuẩn bị được nên chưa chạy lõi.\n"),
            std::string::npos)
      << migration.err;
  EXPECT_TRUE(no_scratch_left());

  // Without a core; a skill it carries is then not checked for the actions it mentions.
  auto coreless = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"skills":["skills/notes"]})");
  coreless["skills/notes/SKILL.md"] = "---\nname: notes\ndescription: Helps.\n---\nCall `notes.gone`.\n";
  const auto bare = validate({folder(coreless, "bare").string()});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(group(bare.report, "core").at("skipped"), json::Value("Studio không có lõi."));
  EXPECT_NE(bare.err.find("\ncore: chưa kiểm \u2014 Studio không có lõi.\n"), std::string::npos) << bare.err;
  EXPECT_EQ(group(bare.report, "skills").at("skipped"),
            json::Value("Chưa kiểm hành động skill nhắc tới vì lõi chưa chạy."));
  EXPECT_TRUE(no_scratch_left());

  // A folder that does not pack: the manifest stage alone, no studio and no digest.
  auto linked = starter();
  const fs::path root = folder(linked, "linked");
  fs::create_symlink("/etc/hostname", root / "ui/host.txt");
  const auto refused = validate({root.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(groups_of(refused.report), "manifest");
  EXPECT_EQ(refused.report.at("studio"), json::Value(nullptr));
  EXPECT_EQ(refused.report.at("digest"), json::Value(nullptr));
  EXPECT_EQ(refused.err.rfind("manifest: LỖI \u2014 ", 0), 0u) << refused.err;
  EXPECT_TRUE(no_scratch_left());
}

// The load check runs the worker's check mode in the sandbox: a core that reaches for memory while
// it loads, by each road in turn, fails the check with what the worker answered: WebAssembly is not
// there at all, the rest end in the engine's out-of-memory.
TEST_F(ValidateStudio, ACoreReachingForMemoryFailsItsLoadCheck) {
  auto greedy = starter();
  greedy["core/core.js"] =
      "const r=[];for(const road of [()=>{const m=[];for(let i=0;i<3;i++){const w=new WebAssembly.Memory({initial:4096});"
      "new Uint8Array(w.buffer).fill(1);m.push(w)}},()=>{const a=[];for(let i=0;i<256;i++){const b=new ArrayBuffer(1<<22);"
      "new Uint8Array(b).fill(1);a.push(b)}},()=>{const a=[];for(let i=0;i<64;i++)a.push(String(i).padEnd(1<<24,'y').toUpperCase())}])"
      "try{road()}catch(e){r.push(e.message||String(e))}throw new Error(r.join('; '));\n";
  const auto ran = validate({folder(greedy, "greedy").string()});
  EXPECT_EQ(ran.status, 1) << ran.err;
  const auto& problems = group(ran.report, "core").at("problems").as_array();
  ASSERT_EQ(problems.size(), 1u) << json::to_string(ran.report);
  EXPECT_EQ(problems.at(0), json::Value("Lõi không nạp được: Error: WebAssembly is not defined; out of memory; out of memory"));
  EXPECT_TRUE(no_scratch_left());
}

// A core declaring far more actions than a catalog takes: its check's verdict (over a megabyte)
// is read whole, and the core is refused by the catalog's own limit, named by its code.
TEST_F(ValidateStudio, ACoreWithTooManyActionsIsRefusedByTheCatalogsLimit) {
  auto crowded = starter();
  crowded["core/core.js"] =
      "var __kovraStudioModule={default:{factory:()=>{const a={};for(let i=0;i<5000;i++)"
      "a['items.read_'+i]={title:'Xem mục số '+i+' trong danh sách',description:'Đọc một mục của danh sách.',"
      "effect:'read',run:()=>i};return a}}};\n";
  const auto ran = validate({folder(crowded, "crowded").string()}, {}, KOVRA_INSTALLED_RUNTIME);
  EXPECT_EQ(ran.status, 1) << ran.err;
  const auto& problems = group(ran.report, "core").at("problems").as_array();
  ASSERT_EQ(problems.size(), 1u) << json::to_string(ran.report);
  const std::string refused = "Lõi không khởi động hoặc không công bố hành động: mcp_catalog_too_large_or_duplicate";
  EXPECT_EQ(problems.at(0), json::Value(refused));
  EXPECT_NE(ran.err.find("\ncore: LỖI \u2014 " + refused + "\n"), std::string::npos) << ran.err;
  EXPECT_TRUE(no_scratch_left());
}

// A package file whose core is a native program: the mode always tries it (as developer mode
// does), and only inside the sandbox: while it runs, the core is bubblewrap's child, in a process
// namespace of its own.
TEST_F(ValidateStudio, APackagesNativeCoreRunsInTheSandbox) {
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.page","name":{"en":"Page"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}]})");
  files["migrations/main/0001_init.sql"] = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n";
  files["core/linux-x86_64/core"] = ts::read_bytes(KOVRA_STUDIO_PAGE_CORE);
  const fs::path root = folder(files, "page");
  fs::permissions(root / "core/linux-x86_64/core", fs::perms::owner_exec, fs::perm_options::add);
  const fs::path package = scratch.path() / "page.qxstudio";
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", root.string(), package.string()});
  ASSERT_EQ(packed.status, 0) << packed.out;

  // Watches for the core's process while the mode runs, and notes where it ran. A sample taken as
  // the sandbox ends may find the parent gone already, so the parent counts when it was seen once;
  // the process namespace is the core's own for all its life.
  std::atomic<bool> done = false;
  std::atomic<bool> seen = false;
  std::atomic<bool> under_bwrap = false;
  std::atomic<bool> outside = false;
  const std::string own_namespace = fs::read_symlink("/proc/self/ns/pid").string();
  const std::string scratch_prefix = temp.path().string() + "/kovra-studio-validate-";
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.string().rfind(scratch_prefix, 0) != 0) continue;
        if (exe.string().find("/package/core/linux-x86_64/core") == std::string::npos) continue;
        seen = true;
        const std::string space = fs::read_symlink(entry.path() / "ns/pid", ec).string();
        if (!ec && space == own_namespace) outside = true;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("PPid:", 0) != 0) continue;
          const fs::path parent = fs::path("/proc") / std::to_string(std::stol(line.substr(5))) / "exe";
          if (fs::read_symlink(parent, ec) == "/usr/bin/bwrap" && !ec) under_bwrap = true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // The core lives for a moment only: a watcher a loaded machine starves of its core may miss
  // it, so the mode runs again while the core went unseen.
  auto ran = validate({package.string()});
  for (int retry = 0; retry < 2 && !seen; ++retry) ran = validate({package.string()});
  done = true;
  watcher.join();

  EXPECT_TRUE(ran.status == 0 || ran.status == 1) << ran.err;
  EXPECT_EQ(groups_of(ran.report), "manifest,skills,data,core,actions,interface");
  const std::string actions = json::to_string(group(ran.report, "actions"));
  // The core itself answered its `{}` try with its own failure.
  EXPECT_NE(actions.find(R"(fail.now trên kho trống trả lời: {\"error\":\"broken\"})"), std::string::npos) << actions;
  EXPECT_TRUE(seen) << "the core's process was never seen";
  EXPECT_TRUE(under_bwrap) << "the core was never seen as bubblewrap's child";
  EXPECT_FALSE(outside) << "the core ran in the runtime's process namespace";
  EXPECT_TRUE(no_scratch_left());
}

}  // namespace
}  // namespace kovra::e2e
