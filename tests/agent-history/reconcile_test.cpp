// Bounded reconciliation steps: the cursor, the document budget, resumption, re-queued entries,
// history calls, gaps, cancellation and the status object.

#include "kovra/agent_history/reconcile.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "journal_fixture.hpp"
#include "kovra/agent_history/documents.hpp"

namespace kovra::agent_history {
namespace {

using testing::JournalDb;
using testing::text_message;

// A text of `documents` pieces: the last window ends exactly at the text's end.
std::string text_of_documents(std::size_t documents) {
  return std::string(engine::kDocumentStride * (documents - 1) + engine::kDocumentChars, 'w');
}

struct Indexer : JournalDb {
  Indexer() { initialize(); }

  json::Object step(std::string_view scope = "c1") {
    auto status = index::reconcile(db, IndexLayout::desktop, scope, cancel);
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error().message);
    return status ? *status : json::Object();
  }

  std::int64_t through(std::string_view scope = "c1") {
    return count("SELECT through_sequence FROM history_state WHERE scope='" + std::string(scope) + "'");
  }

  async::CancellationToken cancel;
};

TEST(Reconcile, EmptyScopeIsCompleteAndStatusWritesNothing) {
  Indexer x;
  auto before = index::status(x.db, IndexLayout::desktop, "c1");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_state"), 0);
  const auto after = x.step();
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_state WHERE scope='c1'"), 1);
  EXPECT_EQ(json::to_string(after), json::to_string(*before));
  EXPECT_EQ(json::to_string(after),
            R"({"unavailable_sources":0,"version":3,"mode":"lexical","semantic_available":false,"last_error":null,)"
            R"("embedding_adapters":[],"indexed_through_sequence":0,"journal_through_sequence":0,)"
            R"("pending_entries":0,"complete":true})");
}

// The connection's level of synchronisation is its holder's: a step leaves it as it found it,
// whether it commits, fails, or fails with a rollback SQLite refuses (which leaves its transaction
// open, where no level can be set).
int refuse_rollback(void*, int action, const char* what, const char*, const char*, const char*) {
  return action == SQLITE_TRANSACTION && what != nullptr && std::string_view(what) == "ROLLBACK" ? SQLITE_DENY
                                                                                                  : SQLITE_OK;
}

TEST(Reconcile, AStepLeavesTheConnectionsSynchronisationAsItFoundIt) {
  struct Road {
    const char* name;
    bool fails;
    bool refused;  // its rollback
  };
  for (const Road road : {Road{"committed", false, false}, Road{"failed", true, false},
                          Road{"failed, rollback refused", true, true}}) {
    for (const std::int64_t level : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(road.name) + " at level " + std::to_string(level));
      Indexer x;
      x.exec("PRAGMA synchronous=" + std::to_string(level));
      x.append("c1", text_message("kept in step"));
      if (road.fails) {
        x.step();
        x.append("c1", "{not an entry");
      }
      if (road.refused) sqlite3_set_authorizer(x.db.handle(), refuse_rollback, nullptr);
      EXPECT_NE(index::reconcile(x.db, IndexLayout::desktop, "c1", x.cancel).has_value(), road.fails);
      EXPECT_NE(x.db.autocommit(), road.refused);
      EXPECT_EQ(x.count("PRAGMA synchronous"), level);
      sqlite3_set_authorizer(x.db.handle(), nullptr, nullptr);
      if (!x.db.autocommit()) x.exec("ROLLBACK");
    }
  }
}

TEST(Reconcile, NewEntriesAdvanceInBoundedWindows) {
  Indexer x;
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 300; ++i) seqs.push_back(x.append("c1", text_message("entry " + std::to_string(i))));
  x.append("c2", text_message("elsewhere"));
  auto status = x.step();
  EXPECT_EQ(x.through(), seqs[127]);
  EXPECT_FALSE(status["complete"].as_bool());
  EXPECT_EQ(status["pending_entries"].as_int64(), 172);
  x.step();
  status = x.step();
  EXPECT_TRUE(status["complete"].as_bool());
  EXPECT_EQ(x.through(), seqs.back());
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE scope='c1'"), 300);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE scope='c2'"), 0);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'entry'"), 300);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_trigrams WHERE history_trigrams MATCH 'ntr'"), 300);

  // Payloads over 2 MiB together: each step reads only as many as fit, but always one.
  Indexer big;
  std::string wide;
  for (int i = 0; i < 550000; ++i) wide += "\xC3\xA9";  // 1.1 MB in 154 documents
  const std::string half = text_message(wide);
  const auto first = big.append("c1", half);
  big.append("c1", half);
  big.step();
  EXPECT_EQ(big.through(), first);
  EXPECT_EQ(big.count("SELECT COUNT(*) FROM history_pending"), 1);
}

TEST(Reconcile, LargeEntrySpreadsOverStepsAndHoldsTheCursor) {
  Indexer x;
  const auto before = x.append("c1", text_message("small"));
  const auto large = x.append("c1", text_message(text_of_documents(600)));
  const auto after = x.append("c1", text_message("later"));
  struct Expect {
    std::int64_t documents, next, through, pending;
  };
  // The large entry is over 2 MiB, so it is read alone, and the entry after it waits.
  const std::vector<Expect> steps = {
      {1, -1, before, 2}, {257, 256, before, 2}, {513, 512, before, 2}, {601, -1, large, 1}, {602, -1, after, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    x.step();
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), steps[i].documents);
    EXPECT_EQ(x.count("SELECT COALESCE((SELECT next_document FROM history_progress WHERE sequence=" +
                      std::to_string(large) + "),-1)"),
              steps[i].next);
    EXPECT_EQ(x.through(), steps[i].through);
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_pending"), steps[i].pending);
  }
}

TEST(Reconcile, BudgetIsSharedAcrossEntries) {
  Indexer x;
  const auto a = x.append("c1", text_message(text_of_documents(100)));
  const auto b = x.append("c1", text_message(text_of_documents(100)));
  const auto c = x.append("c1", text_message(text_of_documents(100)));
  x.step();
  EXPECT_EQ(x.through(), b);
  EXPECT_EQ(x.count("SELECT group_concat(sequence) FROM history_pending"), c);
  EXPECT_EQ(x.count("SELECT next_document FROM history_progress WHERE sequence=" + std::to_string(c)), 56);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE sequence=" + std::to_string(a)), 100);
}

constexpr std::string_view kTruncatedResult =
    R"({"role":"tool","parts":[{"kind":"result","id":"call-9","value":{"truncated":true,"output_ref":"out-1"}}]})";

TEST(Reconcile, GapsAndLateOutputs) {
  Indexer x;
  const auto seq = x.append("c1", kTruncatedResult);
  auto status = x.step();
  EXPECT_TRUE(status["complete"].as_bool());
  EXPECT_EQ(status["unavailable_sources"].as_int64(), 1);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), 0);

  x.store_output("c1", "out-1", R"({"text":"the full listing"})");
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_pending"), 1);
  status = x.step();
  EXPECT_EQ(status["unavailable_sources"].as_int64(), 0);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE source='output' AND output_ref='out-1' AND "
                    "sequence=" + std::to_string(seq)),
            1);

  // A large entry whose output arrives between two steps starts again from its first document.
  Indexer y;
  const std::string large = R"({"role":"tool","parts":[{"kind":"text","text":")" + text_of_documents(300) +
                            R"("},{"kind":"result","id":"c","value":{"truncated":true,"output_ref":"o"}}]})";
  const auto big = y.append("c1", large);
  y.step();
  y.store_output("c1", "o", R"("late")");
  y.step();
  EXPECT_EQ(y.count("SELECT COUNT(*) FROM history_documents"), 256);
  EXPECT_EQ(y.count("SELECT next_document FROM history_progress WHERE sequence=" + std::to_string(big)), 256);
  y.step();
  EXPECT_EQ(y.count("SELECT COUNT(*) FROM history_documents"), 301);
  EXPECT_EQ(y.count("SELECT COUNT(*) FROM history_gaps"), 0);
}

// A step's documents go in together, after the step has made them, yet each gets the row id it got
// when every document was inserted as soon as it was made: a queued entry whose earlier documents
// hold the highest ids has them deleted only after the documents made before it went in.
TEST(Reconcile, DocumentsKeepTheRowIdsOfInsertsInTheOrderMade) {
  Indexer x;
  x.append("c1", text_message("first"));
  const auto late = x.append("c1", R"({"role":"tool","parts":[{"kind":"text","text":"the listing follows"},)"
                                   R"({"kind":"result","id":"c","value":{"truncated":true,"output_ref":"o"}}]})");
  x.step();
  const auto old_top = x.count("SELECT MAX(id) FROM history_documents");
  EXPECT_EQ(x.count("SELECT MIN(id) FROM history_documents WHERE sequence=" + std::to_string(late)), old_top);

  // The output arrives (the entry is queued again, its documents stay until it is indexed again)
  // and a new entry comes: one step indexes the new entry first, then the queued one.
  x.store_output("c1", "o", R"({"text":"the full listing"})");
  const auto added = x.append("c1", text_message("then a new question"));
  x.step();
  EXPECT_EQ(x.count("SELECT id FROM history_documents WHERE sequence=" + std::to_string(added)), old_top + 1);
  EXPECT_EQ(x.count("SELECT MIN(id) FROM history_documents WHERE sequence=" + std::to_string(late)), old_top + 2);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE sequence=" + std::to_string(late)), 2);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_trigrams WHERE history_trigrams MATCH 'listing'"), 2);
}

// FTS5 writes the terms it holds as a segment whenever a statement writing to it ends: a step's
// documents going in one at a time made a segment each, which is what indexing mostly cost.
TEST(Reconcile, AStepWritesItsDocumentsAsOneSegment) {
  Indexer x;
  for (int i = 0; i < 40; ++i) x.append("c1", text_message("message number " + std::to_string(i)));
  const auto terms = x.count("SELECT COUNT(*) FROM history_terms_data");
  const auto trigrams = x.count("SELECT COUNT(*) FROM history_trigrams_data");
  x.step();
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), 40);
  EXPECT_LE(x.count("SELECT COUNT(*) FROM history_terms_data") - terms, 2);
  EXPECT_LE(x.count("SELECT COUNT(*) FROM history_trigrams_data") - trigrams, 2);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'message'"), 40);
}

TEST(Reconcile, SameFieldPathInTwoOutputsIsIndexed) {
  Indexer x;
  x.store_output("c1", "o1", R"({"text":"alpha"})");
  x.store_output("c1", "o2", R"({"text":"beta"})");
  x.append("c1",
           R"({"role":"tool","parts":[{"kind":"result","id":"a","value":{"truncated":true,"output_ref":"o1"}},)"
           R"({"kind":"result","id":"b","value":{"truncated":true,"output_ref":"o2"}},)"
           R"({"kind":"result","id":"c","value":{"truncated":true,"output_ref":"o1"}}]})");
  auto status = x.step();
  EXPECT_TRUE(status["complete"].as_bool());
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE pointer='/text'"), 2);
}

TEST(Reconcile, HistoryToolResultsAreNotIndexed) {
  struct Case {
    const char* name;
    std::string setup;  // run before the result is appended
    std::int64_t documents;
  };
  const std::string call_part =
      R"({"role":"assistant","parts":[{"kind":"call","id":"k1","name":"conversation_read","args":{}}]})";
  const std::vector<Case> cases = {
      {"recorded invocation",
       "INSERT INTO tool_invocations(conversation_id,run_id,call_id,tool,result_sequence) "
       "VALUES('c1','run-1','k1','conversation_read',(SELECT COALESCE(MAX(sequence),0)+1 FROM transcript))",
       0},
      {"earlier call part", "INSERT INTO transcript(conversation_id,run_id,payload) VALUES('c1','run-1','" +
                                call_part + "')",
       0},
      {"call of another run", "INSERT INTO transcript(conversation_id,run_id,payload) VALUES('c1','run-2','" +
                                  call_part + "')",
       1},
      {"unknown call", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Indexer x;
    if (!c.setup.empty()) x.exec(c.setup);
    x.append("c1", R"({"role":"tool","parts":[{"kind":"result","id":"k1","value":"secret words"}]})");
    x.step();
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents WHERE text='secret words'"), c.documents);
  }
}

TEST(Reconcile, QueuedEntryWithoutJournalRowIsForgotten) {
  Indexer x;
  const auto seq = x.append("c1", text_message("gone soon"));
  x.step();
  x.exec("DROP TRIGGER retrieval_source_delete");
  x.exec("DELETE FROM transcript");
  x.exec("INSERT INTO history_pending VALUES('c1'," + std::to_string(seq) + ")");
  const auto status = x.step();
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), 0);
  EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_pending"), 0);
  EXPECT_TRUE(status.at("complete").as_bool());
}

// The worker's own steps: tighter bounds, and giving up, asked before each entry, before the
// documents go in and before the commit. A step given up at any of them keeps nothing: the cursor,
// the queue and the documents are as they were.
TEST(Reconcile, SmallerStepsAndGivenUpStepsKeepNothingOfTheirWork) {
  struct Case {
    const char* name;
    std::int64_t entries;
    int give_up_at;  // the ask that answers true; 0: none does
    int new_entries;
    int requeued;  // of the entries indexed before the step
    std::int64_t through_index;  // of the new entries, -1: the cursor stays
    std::int64_t pending_after;
    std::int64_t documents;
  };
  const std::vector<Case> cases = {
      {"entry bound", 5, 0, 12, 0, 4, 7, 5},
      {"asked and never given up", 128, 0, 3, 2, 2, 0, 5},
      {"given up before the second new entry", 128, 2, 3, 2, -1, 5, 2},
      {"given up among the queued entries", 128, 4, 3, 2, -1, 5, 2},
      {"given up before the documents go in", 128, 6, 3, 2, -1, 5, 2},
      {"given up before the commit", 128, 7, 3, 2, -1, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Indexer x;
    std::vector<std::int64_t> earlier;
    for (int i = 0; i < c.requeued; ++i)
      earlier.push_back(x.append("c1", text_message("earlier " + std::to_string(i))));
    x.step();
    for (const auto seq : earlier) x.exec("INSERT INTO history_pending VALUES('c1'," + std::to_string(seq) + ")");
    const auto cursor = x.through();
    std::vector<std::int64_t> added;
    for (int i = 0; i < c.new_entries; ++i) added.push_back(x.append("c1", text_message("new " + std::to_string(i))));
    StepLimits limits;
    limits.entries = c.entries;
    int asked = 0;
    limits.give_up = [&asked, &c] { return ++asked == c.give_up_at; };
    auto status = index::reconcile(x.db, IndexLayout::desktop, "c1", x.cancel, limits);
    EXPECT_EQ(status.has_value(), c.give_up_at == 0);
    if (!status) {
      EXPECT_EQ(status.error().message, "history_cancelled");
    }
    EXPECT_TRUE(x.db.autocommit());
    EXPECT_EQ(x.through(), c.through_index < 0 ? cursor : added[static_cast<std::size_t>(c.through_index)]);
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_pending"), c.pending_after);
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), c.documents);
    if (c.give_up_at == 0 && c.entries == 128) {
      EXPECT_EQ(asked, 7);
    }
  }
}

// Cancels the token from inside the step, after its first document was written.
void cancel_now(sqlite3_context* context, int, sqlite3_value**) {
  static_cast<async::CancellationToken*>(sqlite3_user_data(context))->cancel();
}

TEST(Reconcile, FailuresRollTheWholeStepBack) {
  struct Case {
    const char* name;
    std::string payload;
    bool cancel_midway;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cancelled after a document", text_message(text_of_documents(3)), true, "history_cancelled"},
      {"entry that is not a message", R"({"role":"user"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Indexer x;
    x.append("c1", text_message("first"));
    x.append("c1", c.payload);
    if (c.cancel_midway) {
      ASSERT_EQ(sqlite3_create_function(x.db.handle(), "cancel_now", 0, SQLITE_UTF8, &x.cancel, cancel_now, nullptr,
                                        nullptr),
                SQLITE_OK);
      x.exec("CREATE TEMP TRIGGER stop AFTER INSERT ON history_documents WHEN NEW.start>0 BEGIN SELECT cancel_now(); "
             "END");
    }
    auto failed = index::reconcile(x.db, IndexLayout::desktop, "c1", x.cancel);
    ASSERT_FALSE(failed.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_documents"), 0);
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_state"), 1);  // made by the journal trigger
    EXPECT_EQ(x.through(), 0);
    EXPECT_EQ(x.count("SELECT COUNT(*) FROM history_pending"), 2);
    EXPECT_TRUE(x.db.autocommit());
  }

  Indexer cancelled;
  cancelled.cancel.cancel();
  auto refused = index::reconcile(cancelled.db, IndexLayout::desktop, "c9", cancelled.cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "history_cancelled");
  EXPECT_EQ(cancelled.count("SELECT COUNT(*) FROM history_state"), 0);
}

}  // namespace
}  // namespace kovra::agent_history
