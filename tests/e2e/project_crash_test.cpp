// Kills at random moments: project creates killed anywhere leave rows that tell what is on disk,
// and a history reset killed in the middle leaves everything or nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e/project_wire.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// Compared in full with the reply's message, so a change of the runtime's wording has to be made
// here too.
constexpr std::string_view kInterrupted =
    "Yêu cầu tạo thư mục bị gián đoạn. Kiểm tra thư mục rồi dùng Mở thư mục; ứng dụng không tự tạo lại hoặc xóa dữ "
    "liệu.";
// Shared by the init that first creates the data and by each later init that asks for a reset, so
// both address the same workspace.
constexpr std::string_view kCrashWorkspace = "workspace:6f1c2a9e-0b7d-4e55-9a31-2c4d5e6f7a8b";

// Fully determined by i, so sending the same number again repeats the request exactly: 7 always
// gives "r7" and "n7" under the same parent.
json::Object crash_create(int i, const fs::path& parent) {
  return json::Object{{"client_request_id", "r" + std::to_string(i)},
                      {"name", "n" + std::to_string(i)},
                      {"parent", parent.string()}};
}

// Maps request id to state. Columns arrive joined by '|', so "r12|prepared" splits at index 3; the
// ids hold no bar, which makes the first one the right place to cut.
std::map<std::string, std::string> request_states(const fs::path& data) {
  std::map<std::string, std::string> out;
  for (const auto& row : stored_rows(data, "SELECT id,state FROM project_requests")) {
    const auto bar = row.find('|');
    out[row.substr(0, bar)] = row.substr(bar + 1);
  }
  return out;
}

// Two phases share one data directory: rounds of creates that each end in a kill, then a single
// start that is sent all the requests again. The rows left by the last kill predict each answer,
// and the final rows are checked against the folders on disk.
TEST(ProjectCrash, CreatesKilledAnywhereNeverLeaveAProjectWithoutItsFolder) {
  constexpr int kRequests = 200;
  TempDir dir;
  // Canonical, so that the folder strings built from it below can be matched textually with the
  // stored roots. The data directory stays outside it, which lets the count at the end see project
  // folders only.
  const fs::path parent = fs::canonical(dir.path()) / "parent";
  fs::create_directories(parent);
  const fs::path data = dir.path() / "data";
  // Printed on failure. It repeats the drawn counts and delays, though not the exact instruction
  // at which a kill lands.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each start answers a random number of creates and is killed a random moment after the next
  // one was sent: before it was read, in its steps or after its reply.
  int next = 0;
  while (next < kRequests) {
    ProjectWire wire(data);
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    // The cap keeps one request for the cut: with next at 195 at most 4 are answered, then r199 is
    // sent and next becomes exactly 200.
    const int answered = std::min(kRequests - 1 - next, std::uniform_int_distribution<int>(0, 20)(random));
    for (int i = 0; i < answered; ++i, ++next) {
      auto answer = wire.call("project.create", crash_create(next, parent));
      ASSERT_TRUE(answer.ok()) << json::to_string(answer.reply);
    }
    // Sent without waiting for a reply. The number is used up even if the runtime never reads it,
    // so a request may end up with no row at all.
    wire.program().send(request("cut", "project.create", crash_create(next++, parent)));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
    wire.program().kill();
  }
  ASSERT_EQ(next, kRequests);

  // The next start answers every request from what its row says.
  const auto before = request_states(data);
  {
    // The inner block destroys this runtime before the rows are read again.
    ProjectWire wire(data);
    ASSERT_TRUE(wire.initialised());
    for (int i = 0; i < kRequests; ++i) {
      const std::string id = "r" + std::to_string(i);
      SCOPED_TRACE(id);
      auto answer = wire.call("project.create", crash_create(i, parent));
      const auto row = before.find(id);
      // Only a row left at "prepared" is refused. A completed one must succeed on repetition, and
      // a request with no row is simply carried out now.
      if (row != before.end() && row->second == "prepared") {
        EXPECT_EQ(answer.message(), kInterrupted);
      } else {
        EXPECT_TRUE(answer.ok()) << json::to_string(answer.reply);
      }
    }
  }
  const auto after = request_states(data);
  std::set<std::string> roots;
  for (const auto& row : stored_rows(data, "SELECT root FROM projects")) roots.insert(row);
  std::size_t prepared_with_folder = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "r" + std::to_string(i);
    const fs::path folder = parent / ("n" + std::to_string(i));
    // Each id was sent again above, so even one that was lost before being read must have a row by
    // now.
    ASSERT_TRUE(after.count(id)) << id;
    const std::string& state = after.at(id);
    if (state == "completed") {
      EXPECT_TRUE(roots.count(folder.string())) << id;
      EXPECT_TRUE(fs::is_directory(folder)) << id;
    } else {
      EXPECT_EQ(state, "prepared") << id;
      EXPECT_FALSE(roots.count(folder.string())) << id;
      // Either is allowed here, since the kill may have come before or after the folder was made;
      // it is counted for the sum below.
      if (fs::exists(folder)) ++prepared_with_folder;
    }
  }
  // One folder for each request at most: the projects' and those of creates cut after mkdir.
  const auto folders =
      static_cast<std::size_t>(std::distance(fs::directory_iterator(parent), fs::directory_iterator()));
  // Finds folders that no row accounts for. With 197 projects and 3 prepared requests, 2 of them
  // with a folder, the parent must hold 199 entries.
  EXPECT_EQ(folders, roots.size() + prepared_with_folder);
}

std::string crash_value(const fs::path& data, const std::string& sql) {
  auto rows = stored_rows(data, sql);
  return rows.empty() ? "<none>" : rows.front();
}

// Writes to the database directly, so no runtime should be running on it. A failed ASSERT returns
// from this helper alone; a caller stops too only when it wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void seed_messages(const fs::path& data, int count) {
  auto db = sqlite::Database::open((data / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  // One transaction, so the rows appear together and are committed once. The recursive query
  // counts from 1 up to count: 3 gives m1, m2 and m3. The conversation may already exist, hence OR
  // IGNORE.
  auto done = db->exec(
      "BEGIN;INSERT OR IGNORE INTO conversations(id,title,created_at,updated_at) "
      "VALUES('c1','t','x','x');WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(count) +
      ") INSERT INTO messages(id,conversation_id,role,content,created_at) "
      "SELECT 'm'||i,'c1','user','message '||i,'x' FROM n;COMMIT;");
  ASSERT_TRUE(done) << done.error().message;
}

TEST(ProjectCrash, AResetKilledInTheMiddleLeavesEverythingOrNothing) {
  constexpr int kMessages = 100000;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  { ASSERT_TRUE(ProjectWire(data, json::Object{{"workspace_id", kCrashWorkspace}}).initialised()); }
  // The temporary runtime above has created the database and is destroyed at the end of its
  // statement, before this opens the file.
  seed_messages(data, kMessages);
  // Message count and reset marker count, joined as the query below returns them: "100000|0" means
  // untouched.
  const std::string whole = std::to_string(kMessages) + "|0";
  std::mt19937 random(std::random_device{}());
  // Early in the deletes, somewhere in them, and most likely after their commit.
  const std::pair<int, int> windows[] = {{0, 50}, {100, 1500}, {4000, 4000}};
  for (const auto& [earliest, latest] : windows) {
    SCOPED_TRACE("kill after " + std::to_string(earliest) + "-" + std::to_string(latest) + " ms");
    // Driven as a bare process because the kill must come during init, before its reply.
    RuntimeProcess program;
    auto params = init_params(data);
    params["workspace_id"] = kCrashWorkspace;
    params["reset_test_history"] = true;
    program.send(request("init", "runtime.init", std::move(params)));
    bool preparing = false;
    // Reads startup lines until the preparing phase shows up, so the delay below is measured from
    // there and not from process launch. A line without "startup", or no line within the time
    // limit, ends the loop with preparing still false.
    while (auto line = program.read_json(60s)) {
      const auto* startup = line->as_object().if_contains("startup");
      if (startup == nullptr) break;
      if (startup->at("phase") == json::Value("preparing_workspace")) {
        preparing = true;
        break;
      }
    }
    ASSERT_TRUE(preparing) << program.stderr_text();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(earliest, latest)(random)));
    program.kill();
    // Both counts come from one statement and so describe the same moment.
    const std::string state = crash_value(
        data,
        "SELECT (SELECT count(*) FROM messages),(SELECT count(*) FROM metadata WHERE key='beta_history_reset_v1')");
    // Nothing was deleted and no marker was written, so the next window can start from this data
    // as it is. A mixture such as "40000|0" or "0|0" fails the check below.
    if (state == whole) continue;
    EXPECT_EQ(state, "0|1");
    // Put the history and the chance of a reset back for the next kill.
    ASSERT_NO_FATAL_FAILURE(seed_messages(data, kMessages));
    // The marker has to go as well as the messages come back: with it left in place, the next
    // state could not equal "100000|0".
    auto db = sqlite::Database::open((data / "state.sqlite").string());
    ASSERT_TRUE(db && db->key(crypto::SecretBuffer(std::string(64, 'a'))));
    ASSERT_TRUE(db->exec("DELETE FROM metadata WHERE key='beta_history_reset_v1'"));
  }
}

}  // namespace
}  // namespace kovra::e2e
