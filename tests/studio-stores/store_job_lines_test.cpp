// The job a store child is given and the lines it answers, read back as the runtime reads them: what
// a child ended in the middle still tells, and a failure that keeps its code, sentence and cause.

#include <gtest/gtest.h>

#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_stores/store_job_lines.hpp"

namespace kovra::studio_stores::testing {
namespace {

TEST(StoreJobLines, AJobReadsBackAsItWasWritten) {
  MigrationJob migration{"install-1", "/p", "/d", "/b", {}, MigrationTime{std::chrono::milliseconds(30000),
                                                                           std::chrono::milliseconds(1200), 4000}};
  migration.stores.push_back(StoreJob{"notes", "/d/stores/notes.sqlite",
                                      {MigrationFile{1, "migrations/notes/0001_a.sql", "0001_a.sql", "ab"},
                                       MigrationFile{4294967295u, "migrations/notes/x.sql", "x.sql", "cd"}}});
  auto read = read_job(job_text(migration));
  ASSERT_TRUE(read) << read.error().message;
  const auto& back = std::get<MigrationJob>(*read);
  EXPECT_EQ(job_text(back), job_text(migration));
  EXPECT_EQ(back.time.left, std::chrono::milliseconds(1200));
  EXPECT_EQ(back.time.test_steps, 4000u);
  EXPECT_EQ(back.stores.at(0).migrations.at(1).version, 4294967295u);

  const QueryJob query{"/d/stores/notes.sqlite", "SELECT 1", 50};
  auto asked = read_job(job_text(query));
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(job_text(*asked), job_text(query));

  for (const std::string text : {"", "[]", R"({"job":"drop"})", R"({"job":"query","store":"/s","sql":1,"limit":5})",
                                 R"({"job":"migrate","install_id":"i","package":"/p","data":"/d","backups":"/b",)"
                                 R"("limit_ms":1,"left_ms":1,"stores":[{"key":"k","file":"/f","migrations":)"
                                 R"([{"version":4294967296,"path":"p","name":"n","sha256":"s"}]}]})"}) {
    auto refused = read_job(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().code, "studio_store_job") << text;
  }
}

// What the runtime knows after each sequence of lines: the migration begun last while none ended,
// the levels of the stores migrated, and the outcome; a line it cannot read tells nothing.
TEST(StoreJobLines, TheLinesSayHowFarTheJobCame) {
  const Error refused = studio_package::refused("Migration 0002_b.sql của kho tasks lỗi; dữ liệu giữ nguyên. Lý do: x.",
                                                Error::coded("sqlite", "no such table: missing"));
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string running;  // "store/migration", empty when none
    std::string levels;
    std::string outcome;  // "done", "answer <json>", "failed <code>: <text with cause>", "none"
  };
  const std::vector<Case> cases{
      {"cut off in its second store",
       {running_line("notes", "0001_a.sql"), migrated_line("notes", 1), running_line("tasks", "0002_b.sql"),
        "{\"trunc"},
       "tasks/0002_b.sql",
       "notes=1",
       "none"},
      {"done", {running_line("notes", "0001_a.sql"), migrated_line("notes", 3), done_line()}, "", "notes=3", "done"},
      {"a failure keeps its cause",
       {running_line("tasks", "0002_b.sql"), failed_line(refused)},
       "tasks/0002_b.sql",
       "",
       "failed studio_package_refused: " + studio_package::error_text(refused)},
      {"an answer", {answer_line(json::Object{{"rows", json::Array{}}})}, "", "", R"(answer {"rows":[]})"},
      {"lines that are none of these", {"", "{}", "[1]", R"({"migrated":-1,"store":"x"})", R"({"failed":{}})"}, "", "",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobReadout readout;
    for (const auto& line : c.lines) read_line(line, readout);
    EXPECT_EQ(readout.running ? readout.running->first + "/" + readout.running->second : "", c.running);
    std::string levels;
    for (const auto& [store, level] : readout.report.levels) levels += store + "=" + std::to_string(level);
    EXPECT_EQ(levels, c.levels);
    std::string outcome = "none";
    if (readout.outcome && *readout.outcome) {
      outcome = (*readout.outcome)->empty() ? "done" : "answer " + json::to_string(**readout.outcome);
    } else if (readout.outcome) {
      const Error& failure = readout.outcome->error();
      outcome = "failed " + failure.code + ": " + studio_package::error_text(failure);
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace kovra::studio_stores::testing
