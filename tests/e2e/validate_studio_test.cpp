// `kovra-agent-runtime --validate-studio` as a developer runs it, on the starter draft with a
// hand-written core, on broken copies of it, and on a package whose native core must run in the
// sandbox: the exit status, the text report on stderr, the one JSON line on stdout, and no
// scratch folder left in the temporary folder afterwards.

#include <fcntl.h>
#include <sys/wait.h>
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
      R"js(examples:[{title:"Mục đầu tiên"}],run:(input,)js"
      R"js(ctx)=>{const done=db.run("INSERT INTO items(title) VALUES (?)",)js"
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

// The mode run with its output held full until the test has read the program's own peak resident
// size: the summary on stderr comes before the report on stdout, whose write then blocks, so the
// reading is taken after the data stage and before the program can end.
struct HeldRun {
  int status = -1;
  std::string err;
  json::Value report;
  std::size_t peak = 0;
  std::chrono::steady_clock::duration took{};
};

std::size_t status_kib(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(field) + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

HeldRun held_validation(const fs::path& package, const std::vector<std::string>& env) {
  HeldRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipes";
    return run;
  }
  // Filled before the program starts, at the size the program sets its output to: its one line
  // waits for the test to drain it.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (::write(out[1], filler.data(), filler.size()) > 0) {
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> entries(env);
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = KOVRA_RUNTIME_PROGRAM;
  const std::string mode = "--validate-studio";
  const std::string operand = package.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                  const_cast<char*>(operand.c_str()), nullptr};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::fcntl(STDOUT_FILENO, F_SETFL, 0);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  char chunk[65536];
  while (run.err.find("\ninterface: ") == std::string::npos) {
    const ssize_t n = ::read(err[0], chunk, sizeof chunk);
    if (n <= 0) break;
    run.err.append(chunk, static_cast<std::size_t>(n));
  }
  run.took = std::chrono::steady_clock::now() - started;
  run.peak = status_kib(pid, "VmHWM") * 1024;
  std::string all;
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto line = all.find_first_not_of('x');
  if (line != std::string::npos) {
    auto parsed = json::parse(std::string_view(all).substr(line, all.find('\n', line) - line));
    if (parsed) run.report = *parsed;
  }
  return run;
}

// A migration that one function call keeps past its time, or whose values outgrow what may be
// held, fails the data stage with its reason within a few seconds of the bound (shortened to 3 s),
// and the validator's own peak resident size stays within 100 MiB of a check whose migration
// failed at once.
TEST_F(ValidateStudio, AMigrationOutrunningOrOutgrowingItsBoundsFailsTheDataStage) {
  const std::string on_empty = "Trên kho trống: Migration 0002_x.sql của kho main lỗi; dữ liệu giữ nguyên. Lý do: ";
  struct Case {
    std::string name;
    std::string sql;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a misspelt statement", "CREAT TABLE t(a);", "near \"CREAT\": syntax error."},
      {"one LIKE of a long pattern",
       "SELECT printf('%.*c', 600000, 'a') LIKE '%' || printf('%.*c', 49998, 'a') || 'b';",
       "các migration của kho chưa chạy xong sau 3 giây nên đã bị dừng."},
      {"a replace to 900 million characters",
       "SELECT length(replace(printf('%.*c', 90000000, 'a'), 'a', 'bbbbbbbbbb'));", "out of memory."},
  };
  std::size_t baseline = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = starter();
    files["migrations/0002_x.sql"] = c.sql + "\n";
    const std::string name = "bounds" + std::to_string(++n);
    const fs::path package = scratch.path() / (name + ".qxstudio");
    ASSERT_EQ(ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder(files, name).string(),
                                   package.string()})
                  .status,
              0);
    const auto ran = held_validation(package, {"TMPDIR=" + temp.path().string(),
                                               "KOVRA_RUN_TEST_LIMITS=studio_migration_ms=3000"});
    EXPECT_EQ(ran.status, 1) << ran.err;
    const auto& data = group(ran.report, "data");
    ASSERT_EQ(data.at("problems").as_array().size(), 1u) << json::to_string(ran.report);
    EXPECT_EQ(data.at("problems").as_array().at(0), json::Value(on_empty + c.reason));
    EXPECT_NE(ran.err.find("\ndata: LỖI \u2014 " + on_empty + c.reason + "\n"), std::string::npos) << ran.err;
    EXPECT_LT(ran.took, 3s + 5s);
    ASSERT_GT(ran.peak, 0u) << ran.err;
    if (baseline == 0) {
      baseline = ran.peak;
    } else {
      EXPECT_LE(ran.peak, baseline + (std::size_t{100} << 20));
    }
    EXPECT_TRUE(no_scratch_left());
  }
}

// The load check runs the worker's check mode in the sandbox: a core that reaches for memory while
// it loads, by each road in turn, fails the check with what the worker answered: WebAssembly is not
// there at all, the rest end in the engine's out-of-memory.
TEST_F(ValidateStudio, ACoreReachingForMemoryFailsItsLoadCheck) {
  auto greedy = starter();
  greedy["core/core.js"] =
      "const r=[];for(const road of [()=>{const m=[];for(let i=0;i<3;i++){const w=new "
      "WebAssembly.Memory({initial:4096});"
      "new Uint8Array(w.buffer).fill(1);m.push(w)}},()=>{const a=[];for(let i=0;i<256;i++){const b=new "
      "ArrayBuffer(1<<22);"
      "new Uint8Array(b).fill(1);a.push(b)}},()=>{const a=[];for(let "
      "i=0;i<64;i++)a.push(String(i).padEnd(1<<24,'y').toUpperCase())}])"
      "try{road()}catch(e){r.push(e.message||String(e))}throw new Error(r.join('; '));\n";
  const auto ran = validate({folder(greedy, "greedy").string()});
  EXPECT_EQ(ran.status, 1) << ran.err;
  const auto& problems = group(ran.report, "core").at("problems").as_array();
  ASSERT_EQ(problems.size(), 1u) << json::to_string(ran.report);
  EXPECT_EQ(problems.at(0),
            json::Value("Lõi không nạp được: Error: WebAssembly is not defined; out of memory; out of memory"));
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
