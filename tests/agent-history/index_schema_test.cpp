// Creation, upgrade and refusal of the history index, and the journal triggers that queue work.

#include "kovra/agent_history/index_schema.hpp"

#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace kovra::agent_history {
namespace {

using testing::JournalDb;
using testing::text_message;

// Counts the index's triggers on the journal by their name prefix; a trigger named otherwise would
// not be counted.
constexpr std::string_view kJournalTriggerCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'retrieval_%'";

// The entries are appended before the index exists, so no trigger sees them. The state rows must
// come from the journal itself: three entries in two scopes give two rows, each starting at 0.
TEST(IndexSchema, NewDatabaseGetsMetaStateRowsAndTriggers) {
  JournalDb j;
  j.append("c1", text_message("a"));
  j.append("c1", text_message("b"));
  j.append("c2", text_message("c"));
  j.initialize();
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_meta WHERE id=1 AND layout='desktop' AND version=3"), 1);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_state WHERE through_sequence=0"), 2);
  EXPECT_EQ(j.count(kJournalTriggerCount), 6);

  // A second call only adds state rows for scopes that have none.
  j.exec("DROP TRIGGER retrieval_source_insert");
  // With the insert trigger dropped, this append leaves no state row for c3, so the third row
  // counted below can only come from the second `initialize`.
  j.append("c3", text_message("d"));
  // A value set by hand as a marker: if the second call reset existing rows, it would read 0
  // again.
  j.exec("UPDATE history_state SET through_sequence=2 WHERE scope='c1'");
  j.initialize();
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_state"), 3);
  EXPECT_EQ(j.count("SELECT through_sequence FROM history_state WHERE scope='c1'"), 2);
  // Six again, so the dropped trigger was put back.
  EXPECT_EQ(j.count(kJournalTriggerCount), 6);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_meta"), 1);
}

TEST(IndexSchema, OlderVersionsAreRebuilt) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    JournalDb j;
    j.append("c1", text_message("a"));
    j.initialize();
    // Stands in for old index content: a document with a searchable word, and a cursor and epoch
    // that are not zero. Each of them must be gone after the rebuild.
    j.exec(
        "INSERT INTO history_documents(scope,sequence,run_id,source,pointer,start,text,source_hash) "
        "VALUES('c1',1,'r','entry','/parts/0/text',0,'old words','h');"
        "UPDATE history_state SET through_sequence=1,epoch=5;");
    // Only the recorded number is lowered; the tables keep their current form. The number alone
    // must therefore set off the rebuild.
    j.exec("UPDATE history_meta SET version=" + std::to_string(version));
    j.initialize();
    EXPECT_EQ(j.count("SELECT version FROM history_meta"), 3);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_documents"), 0);
    // The full-text table is checked apart from the documents, because a term left behind would
    // still match after its document was gone.
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'words'"), 0);
    // Neither value is ever negative here, so a sum of 0 means that both were reset.
    EXPECT_EQ(j.count("SELECT through_sequence+epoch FROM history_state WHERE scope='c1'"), 0);
    EXPECT_EQ(j.count(kJournalTriggerCount), 6);
  }
}

TEST(IndexSchema, ForeignLayoutOrVersionIsRefusedUntouched) {
  struct Case {
    const char* layout;
    int version;
  };
  // One case has the right version with the wrong layout; the others have the right layout with a
  // version below 1 or above 3. Versions 1 and 2 are missing because they are rebuilt, not
  // refused.
  for (const Case& c : {Case{"standalone", 3}, Case{"desktop", 0}, Case{"desktop", 4}, Case{"desktop", -1}}) {
    SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.version));
    JournalDb j;
    // Tables made by hand, with fewer columns than a real index, so any attempt to complete or
    // replace them would show.
    j.exec("CREATE TABLE history_meta(id INTEGER PRIMARY KEY CHECK(id=1),layout TEXT NOT NULL,version INTEGER NOT "
           "NULL);"
           "CREATE TABLE history_state(scope TEXT PRIMARY KEY);");
    j.exec("INSERT INTO history_meta VALUES(1,'" + std::string(c.layout) + "'," + std::to_string(c.version) + ")");
    auto done = index::initialize(j.db, IndexLayout::desktop);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "history_index_layout_or_version_mismatch");
    // Exactly the two tables made above: nothing was added or dropped. The index SQLite makes for
    // the text primary key has a name beginning with `sqlite_`, so it is not counted.
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'history_%'"), 2);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 0);
  }
}

TEST(IndexSchema, JournalTriggersQueueAndForget) {
  JournalDb j;
  j.initialize();
  const auto seq = j.append("c1", text_message("hello"));
  // The scope had no entries when the index was made, so the insert trigger has to create its
  // state row as well as queue the entry.
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_state WHERE scope='c1' AND through_sequence=0"), 1);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_pending WHERE scope='c1' AND sequence=" + std::to_string(seq)), 1);

  // Pretend the entry was indexed with a gap, a search was cached and the scope had failed.
  const std::string s = std::to_string(seq);
  // Puts back the state every case starts from. The document is replaced, since it may have
  // survived or been deleted; gaps, queries and hits are only added where a case removed them. The
  // queue is emptied, so whatever it holds afterwards was put there by the change under test.
  auto indexed = [&] {
    j.exec("DELETE FROM history_pending;"
           "INSERT OR REPLACE INTO history_documents(id,scope,sequence,run_id,source,pointer,start,text,source_hash,"
           "output_ref) VALUES(1,'c1'," + s + ",'r','output','',0,'hello','h','out-1');"
           "INSERT OR IGNORE INTO history_gaps VALUES('c1'," + s + ",'out-2');"
           "INSERT OR IGNORE INTO history_queries VALUES('q','c1','f',0,'{}',0);"
           "INSERT OR IGNORE INTO history_hits VALUES('q',0,'{}');"
           "UPDATE history_state SET last_error='history_index_failed';");
  };
  struct Case {
    const char* name;
    std::string change;
    std::int64_t pending_c1, pending_c2, documents, gaps, hits, epoch_c1;
  };
  // The cases share one database and depend on their order: "changed output" updates the out-2 row
  // that the case before it inserted. A late output queues the entry but keeps its documents and
  // cached hits, while a new payload or a move drops documents, gaps and hits and raises the
  // epoch. A moved entry waits in its new scope only.
  const std::vector<Case> cases = {
      {"other column", "UPDATE transcript SET kind='other'", 0, 0, 1, 1, 1, 0},
      {"late output of a gap", "INSERT INTO tool_outputs(id,conversation_id,payload) VALUES('out-2','c1','x')", 1,
       0, 1, 1, 1, 0},
      {"changed output", "UPDATE tool_outputs SET payload='y' WHERE id='out-2'", 0, 0, 1, 1, 0, 1},
      {"payload change", "UPDATE transcript SET payload='" + text_message("bye") + "'", 1, 0, 0, 0, 0, 1},
      {"moved entry", "UPDATE transcript SET conversation_id='c2'", 0, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moving the entry back is itself a journal change that can fire the triggers, so the epoch is
    // zeroed after it and `indexed` clears the queue last.
    j.exec("UPDATE transcript SET conversation_id='c1'; UPDATE history_state SET epoch=0;");
    indexed();
    j.exec(c.change);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_pending WHERE scope='c1'"), c.pending_c1);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_pending WHERE scope='c2'"), c.pending_c2);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_documents"), c.documents);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_gaps"), c.gaps);
    EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_hits"), c.hits);
    EXPECT_EQ(j.count("SELECT epoch FROM history_state WHERE scope='c1'"), c.epoch_c1);
    // Matched by name, so renaming the first case changes what is expected of it. Every other
    // change must clear the recorded error.
    const bool cleared = std::string_view(c.name) != "other column";
    EXPECT_EQ(j.count("SELECT last_error IS NULL FROM history_state WHERE scope='c1'"), cleared ? 1 : 0);
  }
}

}  // namespace
}  // namespace kovra::agent_history
