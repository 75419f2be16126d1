// The runtime program over its stdio wire: modes, admission gates, initialisation on the real
// encrypted store, end of input and load.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/runtime_process.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/platform/sandbox.hpp"

namespace kovra::e2e {
namespace {

std::string error_code(const json::Value& reply) { return std::string(reply.at("error").at("code").as_string()); }
std::string error_message(const json::Value& reply) {
  return std::string(reply.at("error").at("message").as_string());
}

// A bootstrap request padded through an ignored params member to exactly `size` bytes.
std::string padded_request(std::string_view method, std::size_t size) {
  std::string head = R"({"id":"big","method":")" + std::string(method) + R"(","params":{"pad":")";
  std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RuntimeProgram, BuildInfoPrintsItsMembers) {
  RuntimeProcess program({"--build-info"});
  auto line = program.read_line();
  ASSERT_TRUE(line);
  // Full access runs the host shell; the sandboxed shell runs where bubblewrap does.
  const std::string sandbox = platform::Sandbox::available() ? "true" : "false";
  EXPECT_EQ(*line,
            R"({"macos_host_shell":true,"macos_capture":true,"macos_accessibility":true,"macos_computer":true,)"
            R"("macos_capture_protocol":12,"macos_app_sandbox":)" + sandbox + "}");
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(RuntimeProgram, AccessibilityProbeAnswersForItsOwnProcess) {
  // No session bus, so no accessibility bus: the probe says so and still ends well.
  RuntimeProcess program({"--accessibility-probe"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kovra-bus"});
  EXPECT_EQ(program.read_line(), R"({"accessibility_trusted":false})");
  EXPECT_EQ(program.read_line(std::chrono::seconds(2)), std::nullopt);
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(RuntimeProgram, GatesBeforeInitialisation) {
  struct Case {
    std::string line;
    std::string id;
    std::string code;
    std::string message;
  };
  const std::string grant =
      R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"bootstrap","params":{}})", "1", "NOT_INITIALIZED", "Runtime chưa sẵn sàng."},
      // A line of exactly the limit is read whole: its id comes back with the schema's refusal.
      {padded_request("bootstrap", 131072), "big", "INVALID_REQUEST", "Thông tin gửi tới runtime chưa hợp lệ."},
      {padded_request("bootstrap", 131073), "", "INVALID_REQUEST", "Yêu cầu quá lớn."},
      // Host methods whose records carry large members are admitted past the ordinary limit.
      {R"({"id":"big","method":"skills.system","params":{"skills":[")" + std::string(200000, 'x') + R"("]}})", "big",
       "NOT_INITIALIZED", "Runtime chưa sẵn sàng."},
      {R"({"id":"img","method":"studio.preview.resolve","params":{"nonce":"n","ok":true,"image_base64":")" +
           std::string(300000, 'A') + R"("}})",
       "img", "NOT_INITIALIZED", "Runtime chưa sẵn sàng."},
      // Past the ordinary limit the host contract still judges the params.
      {R"({"id":"big","method":"skills.system","params":{"skills":[],"pad":")" + std::string(200000, 'x') + R"("}})",
       "big", "INVALID_REQUEST", "Thông tin gửi tới runtime chưa hợp lệ."},
      // Other host methods keep the ordinary limit.
      {R"({"id":"acct","method":"account.session","params":{"identity":")" + std::string(200000, 'x') + R"("}})", "",
       "INVALID_REQUEST", "Yêu cầu quá lớn."},
      {"not json", "", "INVALID_REQUEST", "Yêu cầu không hợp lệ."},
      {"", "", "INVALID_REQUEST", "Yêu cầu không hợp lệ."},
      {"{}", "", "INVALID_REQUEST", "Yêu cầu không hợp lệ."},
      {R"({"id":"2","method":"bootstrap","extra":1})", "", "INVALID_REQUEST", "Yêu cầu không hợp lệ."},
      {R"({"id":"3","method":"no.such.method","params":{}})", "3", "INVALID_REQUEST",
       "Thông tin gửi tới runtime chưa hợp lệ."},
      // The desktop protocol schema judges params before any other gate.
      {R"({"id":"7","method":"bootstrap"})", "7", "INVALID_REQUEST", "Thông tin gửi tới runtime chưa hợp lệ."},
      {R"({"id":"8","method":"run.start","params":{}})", "8", "INVALID_REQUEST",
       "Thông tin gửi tới runtime chưa hợp lệ."},
      {R"({"id":"4","method":"run.resume","params":{"run_id":"r","request_id":"q","generation":0}})", "4",
       "CLIENT_UPDATE_REQUIRED", "Update the client to continue into a new run."},
      {R"({"id":"5","method":"run.start","params":{"client_request_id":")" + uuid + R"(","permissions":)" + grant +
           R"(,"conversation_id":null,"prompt":"hi"}})",
       "5", "CLIENT_UPDATE_REQUIRED", "Client needs run_recovery_v1 to control runs."},
      {R"({"id":"6","method":"run.lookup","params":{"client_request_id":")" + uuid + R"("}})", "6",
       "NOT_INITIALIZED", "Runtime chưa sẵn sàng."},
  };
  RuntimeProcess program;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    ASSERT_TRUE(program.write_line(c.line));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("id").as_string(), c.id);
    EXPECT_EQ(error_code(*reply), c.code);
    EXPECT_EQ(error_message(*reply), c.message);
  }
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(RuntimeProgram, InitialisesOnAFreshDirectoryAndOpensItAgain) {
  TempDir dir;
  auto data = dir.path() / "data";
  {
    RuntimeProcess program;
    program.send(request("i1", "runtime.init", init_params(data)));
    std::vector<std::string> phases;
    std::optional<json::Value> reply;
    while ((reply = program.read_json(30s)) && reply->as_object().contains("startup")) {
      phases.emplace_back(reply->at("startup").at("phase").as_string());
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::to_string(*reply), R"({"id":"i1","result":{"protocol_version":3,"event_cursor":0}})");
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "opening_store");
    EXPECT_EQ(phases.back(), "recovering_runs");
    // A second init is refused by the initialisation itself.
    program.send(request("i2", "runtime.init", init_params(data)));
    auto again = program.read_reply();
    ASSERT_TRUE(again);
    EXPECT_EQ(error_code(*again), "INIT_FAILED");
    EXPECT_EQ(error_message(*again), "Runtime đã được khởi tạo.");
    // Served methods answer after init; methods left to the desktop app are refused.
    program.send(request("s1", "studio.install"));
    auto refused = program.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(json::to_string(*refused),
              R"({"id":"s1","error":{"code":"feature_unavailable","message":"feature_unavailable","params":{}}})");
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0);
  }
  auto database = data / "state.sqlite";
  ASSERT_TRUE(std::filesystem::exists(database));
  EXPECT_NE(file_bytes(database).substr(0, 15), "SQLite format 3") << "the database is encrypted at rest";
  auto log = data / "logs" / "runtime.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(file_bytes(log).find(std::string(64, 'a')), std::string::npos) << "the key is never logged";
  EXPECT_NE(
      file_bytes(log).find(R"("level":"INFO","fields":{"event":"startup","version":"0.5.0-beta.13","protocol":3})"),
      std::string::npos);
  {
    RuntimeProcess program;
    program.send(request("i3", "runtime.init", init_params(data)));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0);
  }
  {
    // A failed init leaves the slot empty: the right key still opens it in the same process.
    RuntimeProcess program;
    program.send(request("i4", "runtime.init", init_params(data, std::string(64, 'b'))));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_code(*reply), "INIT_FAILED");
    program.send(request("i5", "runtime.init", init_params(data)));
    auto retried = program.read_reply();
    ASSERT_TRUE(retried);
    EXPECT_TRUE(retried->as_object().contains("result")) << json::to_string(*retried);
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0);
  }
}

TEST(RuntimeProgram, WrongKeyLeavesTheDatabaseUntouched) {
  TempDir dir;
  auto data = dir.path() / "data";
  {
    RuntimeProcess program;
    program.send(request("i1", "runtime.init", init_params(data)));
    ASSERT_TRUE(program.read_reply());
    program.close_input();
    ASSERT_EQ(program.wait_exit(), 0);
  }
  auto before = file_bytes(data / "state.sqlite");
  for (std::string key : {std::string(64, 'b'), std::string("not hex")}) {
    RuntimeProcess program;
    program.send(request("i2", "runtime.init", init_params(data, key)));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(error_code(*reply), "INIT_FAILED");
    program.close_input();
    EXPECT_EQ(program.wait_exit(), 0);
  }
  EXPECT_EQ(file_bytes(data / "state.sqlite"), before);
}

TEST(RuntimeProgram, InvalidUtf8EndsTheServiceWithStatusOne) {
  RuntimeProcess program;
  program.write_raw("{\"id\":\"1\",\"method\":\"bootstrap\",\"params\":{\"a\":\"\xff\"}}\n");
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_NE(program.stderr_text().find("Error: "), std::string::npos);
}

TEST(RuntimeProgram, ALongLineWithoutEndIsDrainedNotHeld) {
  RuntimeProcess program;
  // 40 MiB without a newline: past the largest line kept, refused once its end comes.
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(program.write_raw(chunk));
  program.write_raw("\n{\"id\":\"after\",\"method\":\"bootstrap\"}\n");
  auto refused = program.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_message(*refused), "Yêu cầu quá lớn.");
  auto next = program.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at("id").as_string(), "after");
}

TEST(RuntimeProgram, BrokenOutputEndsWithStatus74) {
  RuntimeProcess program;
  program.close_output();
  program.write_line(R"({"id":"1","method":"bootstrap"})");
  EXPECT_EQ(program.wait_exit(), 74);
}

TEST(RuntimeProgram, RequestsWrittenBeforeTheEndOfInputAreAnswered) {
  TempDir dir;
  RuntimeProcess program;
  std::string lines = json::to_string(request("init", "runtime.init", init_params(dir.path() / "data"))) + "\n";
  for (int i = 0; i < 20; ++i) lines += json::to_string(request("b" + std::to_string(i), "bootstrap")) + "\n";
  ASSERT_TRUE(program.write_raw(lines));
  program.close_input();
  std::set<std::string> answered;
  while (auto reply = program.read_reply()) {
    answered.insert(std::string(reply->at("id").as_string()));
    if (answered.size() == 21) break;
  }
  EXPECT_EQ(answered.size(), 21u);
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(RuntimeProgram, EveryPipelinedRequestGetsExactlyOneReply) {
  TempDir dir;
  RuntimeProcess program;
  program.send(request("init", "runtime.init", init_params(dir.path() / "data")));
  ASSERT_TRUE(program.read_reply());
  constexpr int kRequests = 10000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += json::to_string(request("r" + std::to_string(i), i % 2 ? "bootstrap" : "studio.install"));
    burst += '\n';
  }
  std::set<std::string> seen;
  std::thread writer([&] { program.write_raw(burst); });
  for (int i = 0; i < kRequests; ++i) {
    auto reply = program.read_reply(60s);
    if (!reply) break;
    EXPECT_TRUE(seen.insert(std::string(reply->at("id").as_string())).second);
  }
  writer.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  program.close_input();
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// The id of a successful reply line, read without parsing the whole reply.
std::optional<std::string> answered_id(const std::string& line) {
  constexpr std::string_view kHead = R"({"id":")";
  if (line.rfind(kHead, 0) != 0) return std::nullopt;
  const auto end = line.find('"', kHead.size());
  if (end == std::string::npos || line.compare(end, 11, R"(","result":)") != 0) return std::nullopt;
  return line.substr(kHead.size(), end - kHead.size());
}

// A client that pipelines requests without reading the replies: the runtime stops reading once its
// bound of requests awaits replies, so the client's writes stall far short of the whole burst, and
// once the client reads, every request is answered once. (The memory of 200,000 such requests is
// measured on the optimised program by bench/rpc_flood.cpp.)
TEST(RuntimeProgram, PipelinedRequestsAreReadOnlyAsRepliesLeave) {
  TempDir dir;
  RuntimeProcess program;
  program.send(request("init", "runtime.init", init_params(dir.path() / "data")));
  ASSERT_TRUE(program.read_reply());
  constexpr int kRequests = 10000;
  constexpr int kPerWrite = 50;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    for (int i = 0; i < kRequests; i += kPerWrite) {
      std::string lines;
      for (int j = i; j < i + kPerWrite; ++j) {
        lines += R"({"id":"r)" + std::to_string(j) + R"(","method":"bootstrap","params":{}})";
        lines += '\n';
      }
      if (!program.write_raw(lines)) return;
      written = i + kPerWrite;
    }
  });
  // Nothing is read until the writes have stood still for a second.
  int last = -1;
  for (int quiet = 0; quiet < 10 && written < kRequests;) {
    std::this_thread::sleep_for(100ms);
    const int now = written;
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const int before_reading = written;
  std::vector<bool> seen(kRequests, false);
  int answered = 0;
  int unexpected = 0;
  while (answered + unexpected < kRequests) {
    auto line = program.read_line(60s);
    if (!line) break;
    auto id = answered_id(*line);
    const int index = id && id->size() > 1 ? std::atoi(id->c_str() + 1) : -1;
    if (index < 0 || index >= kRequests || seen[static_cast<std::size_t>(index)]) {
      if (line->find("\"startup\"") == std::string::npos && ++unexpected <= 3) ADD_FAILURE() << *line;
      continue;
    }
    seen[static_cast<std::size_t>(index)] = true;
    ++answered;
  }
  writer.join();
  // The bound (1,024 requests) plus what the pipe and the line reader hold.
  EXPECT_LT(before_reading, 6000) << "the runtime read on while nothing was read";
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(unexpected, 0);
  program.close_input();
  EXPECT_EQ(program.wait_exit(30s), 0);
}

// Writes into the database of a runtime that has ended, with the key the tests give it.
void write_state(const std::filesystem::path& data_dir, const std::string& sql) {
  auto opened = sqlite::Database::open((data_dir / "state.sqlite").string());
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(opened->key(crypto::SecretBuffer(std::string_view(std::string(64, 'a')))));
  auto done = opened->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// A process a previous runtime left running is not confirmed gone: its stale lease in the
// temporary folder is removed, the start-up says recovery is pending, and the runtime still serves.
TEST(RuntimeProgram, InitialisationGoesOnPastLeftoverProcesses) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto temp = dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  {
    RuntimeProcess program;
    program.send(request("i1", "runtime.init", init_params(data)));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply && reply->as_object().contains("result"));
    program.close_input();
    ASSERT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(program.stderr_text().find("Process recovery is pending"), std::string::npos);
  }
  const auto lease = temp / "kovra-exec-lease-1";
  std::ofstream(lease) << "lease";
  const std::string payload =
      R"({"unit":"kovra-task-)" + std::string(32, 'c') + R"(","lease_path":")" + lease.string() + R"("})";
  write_state(data,
              "INSERT INTO process_records(id,run_id,unit,status,payload,created_at) VALUES('p1','r1','kovra-task-" +
                  std::string(32, 'c') + "','running','" + payload + "','2026-01-01T00:00:00+00:00')");
  RuntimeProcess program({}, {"TMPDIR=" + temp.string()});
  program.send(request("i2", "runtime.init", init_params(data)));
  auto reply = program.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  program.send(request("b", "bootstrap"));
  auto boot = program.read_reply();
  ASSERT_TRUE(boot && boot->as_object().contains("result"));
  program.close_input();
  ASSERT_EQ(program.wait_exit(), 0);
  EXPECT_NE(program.stderr_text().find("Process recovery is pending; affected resources remain quarantined.\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lease));
}

// A key that cannot open any database is refused before anything is made on disk, whatever its
// form; a relative data folder is the runtime's working folder's.
TEST(RuntimeProgram, AMalformedKeyTouchesNoDiskAndARelativeFolderIsTheWorkingFolders) {
  TempDir dir;
  const auto data = dir.path() / "data";
  RuntimeProcess program({"-c", "cd \"$0\" && exec \"$1\"", dir.path().string(), KOVRA_RUNTIME_PROGRAM}, {},
                         "/bin/sh");
  int n = 0;
  for (const std::string& key : {std::string("not hex"), std::string(63, 'a'), std::string(65, 'a'), std::string(),
                                std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(program.send(request("k" + std::to_string(++n), "runtime.init", init_params(data, key))));
    auto reply = program.read_json();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->as_object().contains("startup")) << "no store was opened";
    ASSERT_TRUE(reply->as_object().contains("error")) << json::to_string(*reply);
    EXPECT_EQ(error_code(*reply), "INIT_FAILED");
    EXPECT_EQ(error_message(*reply), "Khóa dữ liệu không hợp lệ.");
    EXPECT_FALSE(std::filesystem::exists(data));
  }
  ASSERT_TRUE(program.send(request("rel", "runtime.init", init_params("relative/data"))));
  auto reply = program.read_reply();
  ASSERT_TRUE(reply && reply->as_object().contains("result")) << (reply ? json::to_string(*reply) : "no reply");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "relative" / "data" / "state.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "relative" / "data" / "logs" / "runtime.log"));
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

// A request the schema refuses after the log has started is logged with where it breaks the
// schema: the member not admitted, never the value.
TEST(RuntimeProgram, ARefusedRequestIsLoggedWithTheRuleItBreaks) {
  TempDir dir;
  const auto data = dir.path() / "data";
  RuntimeProcess program;
  ASSERT_TRUE(program.send(request("i", "runtime.init", init_params(data))));
  auto init = program.read_reply();
  ASSERT_TRUE(init && init->as_object().contains("result"));
  const auto settings = json::parse(R"({"provider":"openai","modle":"secret-model-name","locale":"en"})").value();
  ASSERT_TRUE(program.send(request("bad", "settings.save", settings)));
  auto refused = program.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::to_string(*refused),
            R"({"id":"bad","error":{"code":"INVALID_REQUEST","message":"Thông tin gửi tới runtime chưa hợp lệ."}})");
  program.close_input();
  ASSERT_EQ(program.wait_exit(), 0);
  const std::string log = file_bytes(data / "logs" / "runtime.log");
  EXPECT_NE(log.find(R"("fields":{"event":"request","id":"bad","method":"settings.save","elapsed_ms":0,)"
                     R"("code":"INVALID_REQUEST"}})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("fields":{"event":"request_invalid","id":"bad","method":"settings.save","at":"/params",)"
                     R"("keyword":"/$defs/Settings/additionalProperties","member":"modle"}})"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-model-name"), std::string::npos);
}

// A refused request's records copy no more of its id or method than a place's: a 100,000-character
// id and a 5,000-character method each cost the log a record of bounded size.
TEST(RuntimeProgram, ARefusedRequestsRecordsCutItsIdAndMethod) {
  TempDir dir;
  const auto data = dir.path() / "data";
  RuntimeProcess program;
  const auto init = initialise(program, data);
  ASSERT_TRUE(init && init->as_object().contains("result"));
  const std::string id(100000, 'q');
  const std::string method(5000, 'm');
  const std::pair<std::string, std::string> asked[] = {{id, "process.list"}, {"m", method}};
  for (const auto& [asked_id, asked_method] : asked) {
    ASSERT_TRUE(program.send(request(asked_id, asked_method)));
    auto refused = program.read_reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("error").at("code"), "INVALID_REQUEST");
  }
  program.close_input();
  ASSERT_EQ(program.wait_exit(), 0);
  const std::string log = file_bytes(data / "logs" / "runtime.log");
  // The bytes of the log's lines that copy from `marker`.
  const auto copied = [&log](std::string_view marker) {
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < log.size();) {
      const auto end = std::min(log.find('\n', at), log.size());
      if (std::string_view(log.data() + at, end - at).find(marker) != std::string_view::npos) bytes += end - at + 1;
      at = end + 1;
    }
    return bytes;
  };
  for (const char* marker : {"qqqqqqqq", "mmmmmmmm"}) {
    SCOPED_TRACE(marker);
    EXPECT_GT(copied(marker), 0u) << "the refusal was not logged";
    EXPECT_LT(copied(marker), 2048u);
  }
}

}  // namespace
}  // namespace kovra::e2e
