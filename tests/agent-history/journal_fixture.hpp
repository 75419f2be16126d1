/*
 * Gives each test a journal of its own that vanishes with the object. The constructor creates the
 * journal tables but not the index; a test calls `initialize` for that, before or after its first
 * rows. The order matters: rows written afterwards pass through the index's triggers, while
 * earlier ones have to be found in the journal. Failures are reported through GoogleTest inside
 * the helpers, so callers get plain values and need not check a result.
 */
#pragma once
// An in-memory database with the journal tables the index reads (only the columns it relies on),
// and small helpers to write journal rows and read single values back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/agent_history/index_schema.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::testing {

// AUTOINCREMENT keeps SQLite from reusing the sequence of a deleted entry, so a new entry always
// lies past a cursor that has gone by the old one. The defaults let an insert name just the
// columns a test cares about.
inline constexpr std::string_view kJournalTables =
    "CREATE TABLE runs(id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,status TEXT NOT NULL);"
    "CREATE TABLE transcript(sequence INTEGER PRIMARY KEY AUTOINCREMENT,conversation_id TEXT NOT NULL,run_id TEXT "
    "NOT NULL,kind TEXT NOT NULL DEFAULT 'message',payload TEXT NOT NULL,created_at TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE tool_invocations(id INTEGER PRIMARY KEY,conversation_id TEXT NOT NULL,run_id TEXT NOT "
    "NULL,call_id TEXT NOT NULL,tool TEXT NOT NULL,result_sequence INTEGER);"
    "CREATE TABLE tool_outputs(id TEXT PRIMARY KEY,conversation_id TEXT NOT NULL,run_id TEXT NOT NULL DEFAULT "
    "'',payload TEXT NOT NULL);";

class JournalDb {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, hence EXPECT.
  JournalDb() {
    auto opened = sqlite::Database::open(":memory:");
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
    exec(kJournalTables);
  }

  // Takes several statements in one string, as the table script shows. A failed ASSERT leaves only
  // this helper; the calling test is marked as failed but runs on.
  void exec(std::string_view sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  void initialize() {
    auto done = index::initialize(db, IndexLayout::desktop);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // Returns -1 on failure, a value no COUNT can give, so the caller's comparison fails as well.
  // The query must yield a single integer.
  std::int64_t count(std::string_view sql) {
    auto value = db.query_int64(sql);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message);
    return value ? *value : -1;
  }

  // Appends an entry; returns its sequence.
  std::int64_t append(std::string_view conversation, std::string_view payload, std::string_view run = "run-1") {
    // Values are bound and not pasted into the SQL, so a payload may contain single quotes.
    auto insert = db.prepare("INSERT INTO transcript(conversation_id,run_id,payload) VALUES(?1,?2,?3)");
    EXPECT_TRUE(insert.has_value());
    EXPECT_TRUE(insert->bind_text(1, conversation).has_value());
    EXPECT_TRUE(insert->bind_text(2, run).has_value());
    EXPECT_TRUE(insert->bind_text(3, payload).has_value());
    auto done = insert->run();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    // `sequence` is an INTEGER PRIMARY KEY and therefore the rowid. Rows inserted by triggers do
    // not disturb the value, because SQLite restores it when a trigger ends.
    return db.last_insert_rowid();
  }

  void store_output(std::string_view conversation, std::string_view id, std::string_view text) {
    auto insert = db.prepare("INSERT INTO tool_outputs(id,conversation_id,payload) VALUES(?1,?2,?3)");
    EXPECT_TRUE(insert.has_value());
    // The id is the first column but the second parameter of this helper, so the binding order
    // differs from the signature.
    EXPECT_TRUE(insert->bind_text(1, id).has_value());
    EXPECT_TRUE(insert->bind_text(2, conversation).has_value());
    EXPECT_TRUE(insert->bind_text(3, text).has_value());
    auto done = insert->run();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
  }

  sqlite::Database db;
};

// A message of one text part, as the journal keeps it.
inline std::string text_message(std::string_view text, std::string_view role = "user") {
  // Role and text are joined in without escaping; a quote or backslash in either has to arrive
  // already escaped for JSON.
  return std::string(R"({"role":")") + std::string(role) + R"(","parts":[{"kind":"text","text":")" +
         std::string(text) + R"("}]})";
}

}  // namespace kovra::agent_history::testing
