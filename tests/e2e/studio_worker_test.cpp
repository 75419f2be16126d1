// The Studio worker over its own pipes, without a sandbox: the command line and --check, the
// methods and their replies, the engine's limits (each followed by a call that still answers),
// the store rules, and the worker's own requests to the runtime.

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "kovra/studio_stores/migration_records.hpp"
#include "runtime_process.hpp"
#include "worker_memory.hpp"

namespace kovra::e2e::studio_worker_test {
namespace {

using namespace std::chrono_literals;

// The core of the issue's worker cases, verbatim.
constexpr std::string_view kNotesCore =
    R"(var __kovraStudioModule={default:{factory:s=>({"notes.list":{title:"Ghi chú",effect:"read",context:true,)"
    R"(run:()=>s.stores.main.all("SELECT 1 AS a, 2 AS a")},)"
    R"("notes.add":{title:"Thêm",effect:"write",run:i=>s.stores.main.all(i.sql,i.params)},)"
    R"("spin.run":{title:"Spin",effect:"read",run:()=>{for(;;){}}},)"
    R"("count.inc":{title:"Inc",effect:"read",run:()=>(globalThis.n=(globalThis.n||0)+1)}})}};)";

std::string write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string stores_env(const std::filesystem::path& db) {
  return R"(KOVRA_STUDIO_STORES={"main":{"kind":"sqlite","path":")" + db.string() + R"("}})";
}

std::string call_line(std::string_view id, std::string_view action, std::string_view arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"tools/call","params":{"name":")" +
         std::string(action) + R"(","arguments":)" + std::string(arguments) + "}}";
}

std::string ok_reply(std::string_view id, std::string_view text_json, std::string_view value) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","result":{"content":[{"type":"text","text":)" +
         std::string(text_json) + R"(}],"structuredContent":)" + std::string(value) + R"(,"isError":false}})";
}

std::string error_reply(std::string_view id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","result":{"content":[{"type":"text","text":")" +
         std::string(text) + R"("}],"isError":true}})";
}

// The failed call's reply after which the worker ends: it says so, for the runtime to wait for the
// end before the next call.
std::string last_error_reply(std::string_view id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","result":{"content":[{"type":"text","text":")" +
         std::string(text) + R"("}],"isError":true,"_meta":{"kovra.studio/ending":true}}})";
}

struct Ran {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::size_t peak_rss = 0;
};

// Runs the worker to its end with nothing on its input, waiting at most `patience` for each line and
// for the end.
Ran run_worker(std::vector<std::string> args, std::vector<std::string> env = {},
               std::string program = KOVRA_STUDIO_WORKER_PROGRAM, std::chrono::milliseconds patience = 20s) {
  RuntimeProcess worker(std::move(args), std::move(env), std::move(program));
  worker.close_input();
  Ran ran;
  while (auto line = worker.read_line(patience)) ran.out += *line + "\n";
  ran.status = worker.wait_exit(patience);
  ran.err = worker.stderr_text();
  ran.peak_rss = worker.peak_rss().value_or(0);
  return ran;
}

TEST(StudioWorkerE2E, CommandLineAndCheck) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", kNotesCore);
  auto db = dir.path() / "main.sqlite";
  const std::string usage = "Cách dùng: kovra-studio-worker [--check] <core.js>\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--check"}}) {
    auto ran = run_worker(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, usage);
    EXPECT_EQ(ran.out, "");
  }

  auto ran = run_worker({"--check", core}, {stores_env(db)});
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.out.starts_with(
      R"({"ok":true,"tools":[{"name":"notes.list","title":"Ghi chú","description":"Ghi chú",)"
      R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
      R"("annotations":{"title":"Ghi chú","readOnlyHint":true},"_meta":{"kovra.studio/confirm":"none",)"
      R"("kovra.studio/context":true}},)"))
      << ran.out;
  EXPECT_NE(ran.out.find(R"("name":"notes.add")"), std::string::npos);
  EXPECT_NE(ran.out.find(R"("_meta":{"kovra.studio/confirm":"approval"})"), std::string::npos);
  EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1);
  EXPECT_TRUE(std::filesystem::exists(db));

  // A core that never finishes loading is stopped by the 5 s load deadline: only the deadline ends
  // an endless loop.
  auto loop = write_file(dir.path() / "loop.js", "for(;;){}");
  auto started = std::chrono::steady_clock::now();
  ran = run_worker({"--check", loop});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "{\"ok\":false,\"error\":\"Error: interrupted\"}\n");
  EXPECT_TRUE(ended_by_limit(took, 5s));

  // Serving mode reports a failed start on stderr only, all of its lines.
  auto throws = write_file(dir.path() / "throws.js", "function boom(){throw new Error('hỏng')}\nboom();");
  ran = run_worker({throws});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.starts_with("Error: hỏng\nboom@eval_script:1:")) << ran.err;
  ran = run_worker({"--check", (dir.path() / "missing.js").string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(
      ran.out.starts_with("{\"ok\":false,\"error\":\"Không đọc được " + (dir.path() / "missing.js").string() + ": "))
      << ran.out;
}

// The prelude's checks of the actions a core declares, each through --check.
TEST(StudioWorkerE2E, DeclarationChecks) {
  TempDir dir;
  auto module = [](std::string_view actions) {
    return "var __kovraStudioModule={default:{factory:()=>(" + std::string(actions) + ")}};";
  };
  const std::string run = "run:()=>1";
  struct Case {
    std::string core;
    std::string error;
  };
  std::vector<Case> cases = {
      {module("{\"Notes\":{title:\"t\",effect:\"read\"," + run + "}}"),
       "Hành động Notes: tên phải dạng nhom.viec, chữ thường."},
      {module("{\"notes\":{title:\"t\",effect:\"read\"," + run + "}}"),
       "Hành động notes: tên phải dạng nhom.viec, chữ thường."},
      {module("{\"notes.\":{title:\"t\",effect:\"read\"," + run + "}}"),
       "Hành động notes.: tên phải dạng nhom.viec, chữ thường."},
      {module("{\"notes.1x\":{title:\"t\",effect:\"read\"," + run + "}}"),
       "Hành động notes.1x: tên phải dạng nhom.viec, chữ thường."},
      {module("{\"a.b\":{title:\"  \",effect:\"read\"," + run + "}}"), "Hành động a.b: thiếu title."},
      {module("{\"a.b\":{title:\"t\",effect:\"READ\"," + run + "}}"),
       "Hành động a.b: effect phải là \\\"read\\\" hoặc \\\"write\\\"."},
      {module("{\"a.b\":{title:\"t\",effect:\"read\"}}"), "Hành động a.b: thiếu hàm run."},
      {module("{\"a.b\":{title:\"t\",effect:\"read\",confirm:\"maybe\"," + run + "}}"),
       "Hành động a.b: confirm phải là none, approval hoặc proposal."},
      {module("5"), "defineStudio phải trả về một object các hành động."},
      {"var x = 1;", "Lõi phải export default defineStudio(...) từ @kovra/studio/core."},
  };
  for (const auto& c : cases) {
    auto core = write_file(dir.path() / "core.js", c.core);
    auto ran = run_worker({"--check", core});
    EXPECT_EQ(ran.status, 1) << c.core;
    EXPECT_EQ(ran.out, "{\"ok\":false,\"error\":\"Error: " + c.error + "\"}\n") << c.core;
  }
  // Valid names of several words, digits and underscores pass; the definition may be the module.
  auto core = write_file(dir.path() / "core.js",
                         "var __kovraStudioModule={factory:()=>({\"a_1.b2.c_d\":{title:\"t\",effect:\"write\","
                         "undoable:0,caller:null,context:false,run:()=>1}})};");
  auto ran = run_worker({"--check", core});
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(
      ran.out.find(
          R"("_meta":{"kovra.studio/confirm":"approval","kovra.studio/undoable":false,"kovra.studio/caller":null}})"),
      std::string::npos)
      << ran.out;
}

TEST(StudioWorkerE2E, ServingOverItsPipes) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", kNotesCore);
  RuntimeProcess worker({core}, {stores_env(dir.path() / "main.sqlite")}, KOVRA_STUDIO_WORKER_PROGRAM);
  worker.write_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":7}})");
  EXPECT_EQ(worker.read_line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"kovra-studio-worker",)"
            R"("version":"0.5.0-beta.13"}}})");
  // Dropped without a reply: no id, not JSON, an array, no method.
  worker.write_line(R"({"method":"x"})");
  worker.write_line("not json");
  worker.write_line(R"([{"id":1,"method":"ping"}])");
  worker.write_line(R"({"id":3})");
  worker.write_line(R"({"jsonrpc":"2.0","id":null,"method":5})");
  EXPECT_EQ(worker.read_line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Unknown method "}})");
  worker.write_line(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"notes.list"}})");
  EXPECT_EQ(worker.read_line(),
            R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"[{\"a\":2}]"}],)"
            R"("structuredContent":[{"a":2}],"isError":false}})");
  worker.write_line(call_line("c1", "count.inc"));
  EXPECT_EQ(worker.read_line(), ok_reply("c1", "\"1\"", "1"));
  // The one real 30 s case: the action is stopped, and the core's state survives it.
  auto started = std::chrono::steady_clock::now();
  worker.write_line(call_line("s", "spin.run"));
  EXPECT_EQ(worker.read_line(60s), error_reply("s", "Hành động chạy quá 30 giây."));
  EXPECT_TRUE(ended_by_limit(std::chrono::steady_clock::now() - started, 30s));
  worker.write_line(call_line("c2", "count.inc"));
  EXPECT_EQ(worker.read_line(), ok_reply("c2", "\"2\"", "2"));
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);
  EXPECT_EQ(worker.stderr_text(), "");
}

// What an action sees (its arguments and call context) and how each way of ending becomes a reply.
TEST(StudioWorkerE2E, ActionInputsAndOutcomes) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", R"js(var __kovraStudioModule={default:{factory:()=>({
 "echo.args":{title:"t",effect:"read",run:(i,c)=>({i,c,frozen:Object.isFrozen(c)})},
 "give.undefined":{title:"t",effect:"read",run:()=>undefined},
 "give.null":{title:"t",effect:"read",run:()=>null},
 "give.function":{title:"t",effect:"read",run:()=>()=>1},
 "throw.error":{title:"t",effect:"read",run:()=>{throw new Error("Error: Ghi chú bị khoá.\nchi tiết")}},
 "throw.interrupted":{title:"t",effect:"read",run:async()=>{await null;throw new Error("interrupted")}},
 "throw.string":{title:"t",effect:"read",run:()=>{throw "hỏng"}},
 "use.polyfill":{title:"t",effect:"read",run:async()=>{
   const a=[3,1,2];const {promise,resolve}=Promise.withResolvers();queueMicrotask(()=>resolve("q"));
   return [a.findLast(x=>x<3),a.findLastIndex(x=>x>5),a.toSorted(),a.toReversed(),a.toSpliced(1,1,9),a.with(-1,0),a,
           Object.groupBy(a,x=>x%2?"odd":"even"),await promise]}}
})}};)js");
  RuntimeProcess worker({core}, {}, KOVRA_STUDIO_WORKER_PROGRAM);
  struct Case {
    std::string request;  // id "x"
    std::string reply;
  };
  auto with_params = [](std::string_view params) {
    return R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":)" + std::string(params) + "}";
  };
  const std::string agent_context = R"({"caller":"agent","locale":null,"settings":{},"runId":null})";
  std::vector<Case> cases = {
      {with_params(R"({"name":"echo.args"})"),
       ok_reply("x", json::to_string(json::Value(R"({"i":{},"c":)" + agent_context + R"(,"frozen":true})")),
                R"({"i":{},"c":)" + agent_context + R"(,"frozen":true})")},
      {with_params(
           R"({"name":"echo.args","arguments":[1],"_meta":{"kovra.studio/caller":5,"kovra.studio/settings":null}})"),
       ok_reply("x",
                R"("{\"i\":[1],\"c\":{\"caller\":\"agent\",\"locale\":null,\"settings\":null,\"runId\":null},)"
                R"(\"frozen\":true}")",
                R"({"i":[1],"c":{"caller":"agent","locale":null,"settings":null,"runId":null},"frozen":true})")},
      {with_params(R"({"name":"echo.args","arguments":{"a":1},"_meta":{"kovra.studio/caller":"user",)"
                   R"("kovra.studio/locale":"vi","kovra.studio/settings":{"k":true},"kovra.studio/run_id":"r1"}})"),
       ok_reply(
           "x",
           R"("{\"i\":{\"a\":1},\"c\":{\"caller\":\"user\",\"locale\":\"vi\",\"settings\":{\"k\":true},)"
           R"(\"runId\":\"r1\"},\"frozen\":true}")",
           R"({"i":{"a":1},"c":{"caller":"user","locale":"vi","settings":{"k":true},"runId":"r1"},"frozen":true})")},
      {R"({"jsonrpc":"2.0","id":"x","method":"tools/call"})", error_reply("x", "Không có hành động .")},
      {with_params(R"({"name":"toString"})"), error_reply("x", "Không có hành động toString.")},
      {with_params(R"({"name":"give.undefined"})"), ok_reply("x", R"("{}")", "{}")},
      {with_params(R"({"name":"give.null"})"), ok_reply("x", R"("null")", "null")},
      {with_params(R"({"name":"give.function"})"),
       error_reply("x", "Error converting from js 'Undefined' into type 'String'")},
      {with_params(R"({"name":"throw.error"})"), error_reply("x", "Ghi chú bị khoá.")},
      {with_params(R"({"name":"throw.interrupted"})"), error_reply("x", "Hành động chạy quá 30 giây.")},
      {with_params(R"({"name":"throw.string"})"), error_reply("x", "Exception generated by quickjs: String(hỏng)")},
      {with_params(R"({"name":"use.polyfill"})"),
       ok_reply("x", R"("[2,-1,[1,2,3],[2,1,3],[3,9,2],[3,1,0],[3,1,2],{\"odd\":[3,1],\"even\":[2]},\"q\"]")",
                R"([2,-1,[1,2,3],[2,1,3],[3,9,2],[3,1,0],[3,1,2],{"odd":[3,1],"even":[2]},"q"])")},
  };
  for (const auto& c : cases) {
    worker.write_line(c.request);
    EXPECT_EQ(worker.read_line(), c.reply) << c.request;
  }
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);
}

// The three variables as the core sees them, through the SDK's names and a folder write; the host
// object's `keys`, kept by the core before the prelude takes it away, ignores any arguments.
TEST(StudioWorkerE2E, EnvironmentBindings) {
  TempDir dir;
  auto core =
      write_file(dir.path() / "core.js", R"js(const H=__kovraHost;var __kovraStudioModule={default:{factory:s=>({
 "show.keys":{title:"t",effect:"read",run:()=>{let w="unbound";if(s.folders.f)try{s.folders.f.write("a.txt","x");w="written"}catch(e){w=e.message}
   return {stores:Object.keys(s.stores),folders:Object.keys(s.folders),connections:Object.keys(s.connections),write:w,
           given:H.keys(1,2,3)===H.keys()}}}
})}};)js");
  std::filesystem::create_directories(dir.path() / "f");
  std::filesystem::create_directories(dir.path() / "g");
  const std::string f = (dir.path() / "f").string();
  const std::string g = (dir.path() / "g").string();
  const std::string db = (dir.path() / "m.sqlite").string();
  struct Case {
    std::vector<std::string> env;
    std::string shown;
  };
  const std::string read_only = "Thư mục f chỉ được đọc.";
  std::vector<Case> cases = {
      {{}, R"({"stores":[],"folders":[],"connections":[],"write":"unbound","given":true})"},
      {{R"(KOVRA_STUDIO_STORES={"z":{"kind":"sqlite","path":")" + db + R"("},"f":{"kind":"folder","path":")" + f +
            R"("},"q":{"kind":"other"}})",
        R"(KOVRA_STUDIO_CONNECTIONS=["b","a"])"},
       R"({"stores":["z"],"folders":["f"],"connections":["b","a"],"write":"written","given":true})"},
      // A granted folder replaces a folder store of the same key, with its own access.
      {{R"(KOVRA_STUDIO_STORES={"f":{"kind":"folder","path":")" + f + R"("}})",
        R"(KOVRA_STUDIO_FOLDERS={"f":{"path":")" + g + R"(","access":"READ_WRITE"}})"},
       R"({"stores":[],"folders":["f"],"connections":[],"write":")" + read_only + R"(","given":true})"},
      // Malformed variables count as empty.
      {{R"(KOVRA_STUDIO_STORES=[1])", R"(KOVRA_STUDIO_FOLDERS={"f":{"path":"x"}} trailing)",
        R"(KOVRA_STUDIO_CONNECTIONS=["a",1])"},
       R"({"stores":[],"folders":[],"connections":[],"write":"unbound","given":true})"},
  };
  for (const auto& c : cases) {
    RuntimeProcess worker({core}, c.env, KOVRA_STUDIO_WORKER_PROGRAM);
    worker.write_line(call_line("k", "show.keys"));
    auto reply = worker.read_line();
    ASSERT_TRUE(reply);
    auto parsed = json::parse(*reply);
    ASSERT_TRUE(parsed) << *reply;
    EXPECT_EQ(json::to_string(parsed->at("result").at("structuredContent")), c.shown);
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "f" / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "g" / "a.txt"));
}

// Each case is followed by a call that still answers. The test worker shortens the action time so
// the deadline cases do not wait 30 s each.
TEST(StudioWorkerE2E, Limits) {
  TempDir dir;
  auto db = dir.path() / "main.sqlite";
  auto core = write_file(dir.path() / "core.js", R"js(var __kovraStudioModule={default:{factory:s=>({
 "big.string":{title:"t",effect:"read",run:()=>{const t="x".repeat(300*1024*1024);return t.indexOf("y")}},
 "big.buffer":{title:"t",effect:"read",run:()=>new ArrayBuffer(300*1024*1024).byteLength},
 "caught.big":{title:"t",effect:"read",run:()=>{try{return new ArrayBuffer(300*1024*1024).byteLength}catch(e){return "caught "+e}}},
 "deep.recurse":{title:"t",effect:"read",run:()=>{const f=n=>f(n+1)+1;return f(0)}},
 "caught.recurse":{title:"t",effect:"read",run:()=>{const f=n=>f(n+1)+1;try{return f(0)}catch(e){return e.message}}},
 "never.settle":{title:"t",effect:"read",run:()=>new Promise(()=>{})},
 "cte.spin":{title:"t",effect:"read",run:()=>s.stores.main.all("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c")},
 "tx.spin":{title:"t",effect:"write",run:()=>s.stores.main.transaction(()=>{s.stores.main.run("CREATE TABLE IF NOT EXISTS t(x)");for(;;){}})},
 "tx.leave":{title:"t",effect:"write",run:()=>s.stores.main.run("BEGIN IMMEDIATE")},
 "tx.end":{title:"t",effect:"write",run:()=>s.stores.main.run("COMMIT")},
 "grow.strings":{title:"t",effect:"read",run:()=>{const a=[];for(let i=0;;i++)a.push(("y"+i).repeat(1<<20).toUpperCase())}},
 "ok.ping":{title:"t",effect:"read",run:()=>"ok"}
})}};)js");
  RuntimeProcess worker({core}, {stores_env(db), "KOVRA_TEST_WORKER_ACTION_MS=1500"},
                        KOVRA_STUDIO_WORKER_TEST_PROGRAM);
  const std::string timed_out = "Hành động chạy quá 30 giây.";
  struct Case {
    std::string action;
    std::string reply;  // the whole reply line, id "x"
  };
  std::vector<Case> cases = {
      {"big.string", error_reply("x", "out of memory")},
      {"big.buffer", error_reply("x", "out of memory")},
      {"caught.big", ok_reply("x", R"("\"caught out of memory\"")", R"("caught out of memory")")},
      {"deep.recurse", error_reply("x", "too much recursion")},
      {"caught.recurse", ok_reply("x", R"("\"too much recursion\"")", R"("too much recursion")")},
      {"never.settle", error_reply("x", "Error blocking on a promise resulted in a dead lock")},
      {"cte.spin", error_reply("x", timed_out)},
      {"tx.spin", error_reply("x", timed_out)},
  };
  auto call_then_ping = [](RuntimeProcess& w, const Case& c, std::chrono::milliseconds patience = 30s) {
    w.write_line(call_line("x", c.action));
    EXPECT_EQ(w.read_line(patience), c.reply) << c.action;
    w.write_line(call_line("p", "ok.ping"));
    EXPECT_EQ(w.read_line(), ok_reply("p", R"("\"ok\"")", R"("ok")")) << "after " << c.action;
  };
  for (const auto& c : cases) call_then_ping(worker, c);
  // Many blocks, each small: only the process-wide budget stops them. Under a sanitizer on a busy
  // machine filling the budget can outlast any deadline short enough to be tested, so this worker's
  // action time is lengthened past anything the fill takes: only the budget can end the call.
  RuntimeProcess unhurried({core}, {stores_env(db), "KOVRA_TEST_WORKER_ACTION_MS=600000"},
                           KOVRA_STUDIO_WORKER_TEST_PROGRAM);
  call_then_ping(unhurried, {"grow.strings", error_reply("x", "out of memory")}, 300s);
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer keeps freed blocks and its shadow besides: only a plain build's resident
  // size says how near the budget the worker stayed.
  EXPECT_LT(status_bytes(worker.pid(), "VmHWM").value_or(0), std::size_t{320} << 20);
  EXPECT_LT(status_bytes(unhurried.pid(), "VmHWM").value_or(0), std::size_t{320} << 20);
#endif
  unhurried.close_input();
  EXPECT_EQ(unhurried.wait_exit(), 0);

  // The stopped transaction was rolled back: another connection takes the write lock at once.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(other);
  // One an action leaves open on purpose stays open.
  worker.write_line(call_line("l", "tx.leave"));
  EXPECT_EQ(worker.read_line(),
            ok_reply("l", R"("{\"changes\":0,\"lastInsertRowid\":0}")", R"({"changes":0,"lastInsertRowid":0})"));
  EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  worker.write_line(call_line("e", "tx.end"));
  EXPECT_TRUE(worker.read_line());
  sqlite3_close(other);
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);
}

// An action stuck where no interrupt reaches it is answered as an action past its time once its
// deadline has stood the grace (both shortened here, to 300 ms and 1 s), and the worker ends with
// the status that says so; the runtime starts a new core for the next call. It sticks in SQLite
// waiting out another connection's lock, which gives up only after its 5 s, or inside one SQL
// function call whose cost grows with its arguments, where SQLite's progress check never runs.
TEST(StudioWorkerE2E, AnActionStuckPastItsDeadlineEndsTheWorker) {
  struct Case {
    std::string name;
    std::string sql;
    bool locked = false;  // another connection holds the store's lock meanwhile
  };
  const std::vector<Case> cases{
      {"a wait for another connection's lock", "SELECT count(*) AS n FROM sqlite_schema", true},
      {"one LIKE of a long pattern",
       "SELECT printf('%.*c', 600000, 'a') LIKE '%' || printf('%.*c', 49998, 'a') || 'b' AS n"},
      {"one instr of long texts",
       "SELECT instr(printf('%.*c', 60000000, 'a'), printf('%.*c', 60000, 'a') || 'b') AS n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = dir.path() / "main.sqlite";
    auto core = write_file(dir.path() / "core.js", R"js(var __kovraStudioModule={default:{factory:s=>({
 "schema.count":{title:"t",effect:"read",run:()=>s.stores.main.get("SELECT count(*) AS n FROM sqlite_schema")},
 "stuck.run":{title:"t",effect:"read",run:()=>s.stores.main.get(")js" + c.sql + R"js(")}
})}};)js");
    RuntimeProcess worker({core},
                          {stores_env(db), "KOVRA_TEST_WORKER_ACTION_MS=300", "KOVRA_TEST_WORKER_STUCK_MS=1000"},
                          KOVRA_STUDIO_WORKER_TEST_PROGRAM);
    worker.write_line(call_line("a", "schema.count"));
    EXPECT_EQ(worker.read_line(), ok_reply("a", R"("{\"n\":0}")", R"({"n":0})"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    if (c.locked) {
      ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const auto asked = std::chrono::steady_clock::now();
    worker.write_line(call_line("x", "stuck.run"));
    EXPECT_EQ(worker.read_line(), last_error_reply("x", "Hành động chạy quá 30 giây."));
    // Only the deadline and its grace end it.
    EXPECT_TRUE(ended_by_limit(std::chrono::steady_clock::now() - asked, 1300ms));
    EXPECT_EQ(worker.wait_exit(), 4);
    EXPECT_EQ(worker.stderr_text(), "");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
}

// After an out-of-memory the worker serves on: whatever filled the allocation budget (array
// buffers, typed arrays, arrays), the failed action's objects are collected, so ten calls and a
// store call after it are answered. A core whose own live data keeps its memory full is ended
// after its reply, with the status that says so, and the runtime's next call starts a fresh one.
TEST(StudioWorkerE2E, ServesOnAfterAnOutOfMemory) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", R"js(var __kovraStudioModule={default:{factory:s=>({
 "buffers.fill":{title:"t",effect:"read",run:()=>{const a=[];for(;;)a.push(new ArrayBuffer(4096))}},
 "typed.fill":{title:"t",effect:"read",run:()=>{const a=[];for(;;)a.push(new Int32Array(1024))}},
 "arrays.fill":{title:"t",effect:"read",run:()=>{const a=[];for(;;)a.push(Array(1024))}},
 "kept.fill":{title:"t",effect:"read",run:()=>{globalThis.kept=[];for(;;)kept.push(new ArrayBuffer(4096))}},
 "ok.ping":{title:"t",effect:"read",run:()=>"ok"},
 "store.one":{title:"t",effect:"read",run:()=>s.stores.main.all("SELECT 1 AS a")}
})}};)js");
  const auto db = dir.path() / "main.sqlite";
  for (const std::string action : {"buffers.fill", "typed.fill", "arrays.fill"}) {
    RuntimeProcess worker({core}, {stores_env(db)}, KOVRA_STUDIO_WORKER_PROGRAM);
    worker.write_line(call_line("x", action));
    EXPECT_EQ(worker.read_line(), error_reply("x", "out of memory")) << action;
    for (int i = 0; i < 10; ++i) {
      worker.write_line(call_line("p", "ok.ping"));
      EXPECT_EQ(worker.read_line(), ok_reply("p", R"("\"ok\"")", R"("ok")")) << action << ", call " << i;
    }
    worker.write_line(call_line("s", "store.one"));
    EXPECT_EQ(worker.read_line(), ok_reply("s", R"("[{\"a\":1}]")", R"([{"a":1}])")) << action;
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0) << action;
  }

  RuntimeProcess kept({core}, {stores_env(db)}, KOVRA_STUDIO_WORKER_PROGRAM);
  kept.write_line(call_line("x", "kept.fill"));
  EXPECT_EQ(kept.read_line(), last_error_reply("x", "out of memory"));
  kept.write_line(call_line("p", "ok.ping"));
  EXPECT_FALSE(kept.read_line().has_value());
  EXPECT_EQ(kept.wait_exit(), 3);
  EXPECT_EQ(kept.stderr_text(), "");
}

// Every road a core's script has to memory ends at the core's bound, in check mode already:
// WebAssembly is not there at all; buffers, typed arrays, long strings and many small ones are
// refused with the engine's out-of-memory, and the worker's peak resident size stays within that
// bound of an idle worker's. Without the allocation budget the kernel's data-size limit alone
// still holds a core. Each core stops by itself at about 1 GiB, should nothing stop it. The workers
// are the test builds (the product's budget and limits, with a load time a test may set).
TEST(StudioWorkerE2E, CheckEndsEveryRoadToMemoryAtTheBound) {
  TempDir dir;
  const std::string module = "var __kovraStudioModule={default:{factory:()=>({})}};\n";
  const std::string buffers =
      "const a=[];for(let i=0;i<128;i++){const b=new ArrayBuffer(1<<22);new Uint8Array(b).fill(1);"
      "a.push(b,new Float64Array(1<<19).fill(i))}";
  struct Case {
    std::string name;
    std::string program;
    std::string script;
    std::string error;
    bool kernel_only = false;
  };
  const std::vector<Case> cases = {
      {"WebAssembly memories", KOVRA_STUDIO_WORKER_TEST_PROGRAM,
       "const m=[];for(let i=0;i<3;i++){const w=new WebAssembly.Memory({initial:4096});new "
       "Uint8Array(w.buffer).fill(1);m.push(w)}",
       "Error: WebAssembly is not defined"},
      {"array buffers and typed arrays", KOVRA_STUDIO_WORKER_TEST_PROGRAM, buffers, "out of memory"},
      {"long strings", KOVRA_STUDIO_WORKER_TEST_PROGRAM,
       "const a=[];for(let i=0;i<64;i++)a.push(String(i).padEnd(1<<24,'y').toUpperCase())", "out of memory"},
      {"many small strings", KOVRA_STUDIO_WORKER_TEST_PROGRAM, "const a=[];for(let i=0;i<20000000;i++)a.push('s'+i)",
       "out of memory"},
      {"buffers without the allocation budget", KOVRA_STUDIO_WORKER_UNBUDGETED_PROGRAM, buffers, "out of memory", true},
  };
  const auto idle = run_worker({"--check", write_file(dir.path() / "idle.js", module)}, {},
                               KOVRA_STUDIO_WORKER_TEST_PROGRAM);
  ASSERT_EQ(idle.status, 0) << idle.out;
  for (const auto& c : cases) {
    const auto core = write_file(dir.path() / "core.js", module + c.script);
    // Only the bound may end these loads: the test builds' load time is lengthened past anything a
    // fill takes (under the sanitizer on two busy cores the fill to the kernel's limit outlasts the
    // product's 5 s), and the fill ends by itself should the bound not hold.
    const auto ran = run_worker({"--check", core}, {"KOVRA_TEST_WORKER_LOAD_MS=600000"}, c.program, 300s);
    EXPECT_EQ(ran.out, "{\"ok\":false,\"error\":\"" + c.error + "\"}\n") << c.name;
    const std::size_t bound =
        idle.peak_rss +
        resident_bound(c.kernel_only ? kCoreDataBytes + kEngineOwnBytes : kCoreDataBytes, c.kernel_only);
    EXPECT_LT(ran.peak_rss, bound) << c.name << ": " << ran.peak_rss / kMiB << " MiB";
  }
}

TEST(StudioWorkerE2E, StoreRulesThroughNotesAdd) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", kNotesCore);
  // The runtime's own tables, as the runtime makes them in every store before a core starts.
  sqlite3* made = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "main.sqlite").c_str(), &made), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(made, std::string(studio_stores::kInternalTablesSql).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(made);
  RuntimeProcess worker({core}, {stores_env(dir.path() / "main.sqlite")}, KOVRA_STUDIO_WORKER_TEST_PROGRAM);
  struct Case {
    std::string sql;
    std::string params;
    std::string reply;  // id "n"
  };
  const std::string denied = error_reply("n", "not authorized");
  std::vector<Case> cases = {
      {"CREATE TABLE kovra_studio_notes(k)", "[]", denied},
      {"INSERT INTO kovra_studio_meta VALUES('k', 'v')", "[]", denied},
      {"PRAGMA journal_mode", "[]", denied},
      {"CREATE TRIGGER t AFTER INSERT ON kovra_studio_migrations BEGIN SELECT 1; END", "[]", denied},
      {"SELECT 1; SELECT 2", "[]", error_reply("n", "Multiple statements provided")},
      {"SELECT ?,?", "[1,2,3,4,5]", error_reply("n", "Wrong number of parameters passed to query. Got 3, needed 2")},
      {"SELECT x'00ff' AS b, 1e999 AS r", "[]", ok_reply("n", R"("[{\"b\":2,\"r\":null}]")", R"([{"b":2,"r":null}])")},
  };
  for (const auto& c : cases) {
    json::Object arguments{{"sql", c.sql}, {"params", *json::parse(c.params)}};
    worker.write_line(call_line("n", "notes.add", json::to_string(arguments)));
    EXPECT_EQ(worker.read_line(), c.reply) << c.sql;
  }
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);
}

TEST(StudioWorkerE2E, OutsideRequests) {
  TempDir dir;
  auto core = write_file(
      dir.path() / "core.js",
      R"(var __kovraStudioModule={default:{factory:s=>({"net.get":{title:"Net",effect:"read",)"
      R"(run:async()=>{const r=await s.connections.x.fetch("https://a.example/v");return {status:r.status,ok:r.ok,)"
      R"(body:await r.json()}}}})}};)");
  const std::string fetch_line =
      R"({"jsonrpc":"2.0","id":"kovra-worker-1","method":"kovra/connections/fetch","params":{"connection":"x",)"
      R"("url":"https://a.example/v","method":"GET","headers":{}}})";
  {
    RuntimeProcess worker({core}, {R"(KOVRA_STUDIO_CONNECTIONS=["x"])"}, KOVRA_STUDIO_WORKER_PROGRAM);
    worker.write_line(call_line("f", "net.get"));
    EXPECT_EQ(worker.read_line(), fetch_line);
    // A ping that arrives while the worker waits is answered after the action's reply.
    worker.write_line(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    worker.write_line(R"({"jsonrpc":"2.0","id":"kovra-worker-1","result":{"status":200,"headers":{},"body":"{}"}})");
    EXPECT_EQ(worker.read_line(),
              ok_reply("f", R"("{\"status\":200,\"ok\":true,\"body\":{}}")", R"({"status":200,"ok":true,"body":{}})"));
    EXPECT_EQ(worker.read_line(), R"({"jsonrpc":"2.0","id":9,"result":{}})");
    worker.close_input();
    EXPECT_EQ(worker.wait_exit(), 0);
  }
  {
    RuntimeProcess worker({core}, {R"(KOVRA_STUDIO_CONNECTIONS=["x"])"}, KOVRA_STUDIO_WORKER_PROGRAM);
    worker.write_line(call_line("f", "net.get"));
    EXPECT_EQ(worker.read_line(), fetch_line);
    worker.close_input();
    EXPECT_EQ(worker.read_line(), error_reply("f", "Desktop đã đóng kết nối."));
    EXPECT_EQ(worker.wait_exit(), 0);
  }
}

// A line that is not UTF-8 ends the worker as the end of input does.
TEST(StudioWorkerE2E, LineNotUtf8EndsTheWorker) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", kNotesCore);
  RuntimeProcess worker({core}, {}, KOVRA_STUDIO_WORKER_PROGRAM);
  worker.write_line(R"({"id":1,"method":"ping"})");
  EXPECT_EQ(worker.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  worker.write_raw("{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}\n");
  EXPECT_EQ(worker.wait_exit(), 0);
  EXPECT_FALSE(worker.read_line(1s));
}

// A runtime that stopped reading does not kill the worker on its next reply.
TEST(StudioWorkerE2E, ClosedOutputIsIgnored) {
  TempDir dir;
  auto core = write_file(dir.path() / "core.js", kNotesCore);
  // Started with SIGPIPE at its default action (the test process ignores it, and a child would
  // inherit that), so only the worker's own setting keeps it alive.
  const std::string reset =
      "import os,signal,sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])";
  RuntimeProcess worker({"-c", reset, KOVRA_STUDIO_WORKER_PROGRAM, core}, {}, "/usr/bin/python3");
  worker.close_output();
  worker.write_line(R"({"id":1,"method":"ping"})");
  worker.write_line(call_line("c", "count.inc"));
  worker.close_input();
  EXPECT_EQ(worker.wait_exit(), 0);
}

}  // namespace
}  // namespace kovra::e2e::studio_worker_test
