// The history search over a small indexed conversation: ranking, bounds, paging through the
// query cache, refused cursors, cancellation and the time budget.

#include "kovra/agent_history/history_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "journal_fixture.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_history/search_hits.hpp"

namespace kovra::agent_history {
namespace {

using testing::JournalDb;
using testing::text_message;

// A journal with the index in place: every appended entry waits in the queue until a search's
// catch-up indexes it.
class SearchFixture {
 public:
  // The index must exist before the first entry is appended, because its journal triggers are what
  // put each new entry in the queue.
  SearchFixture() { j.initialize(); }

  std::int64_t entry(std::string_view scope, std::string_view text) { return j.append(scope, text_message(text)); }

  // The scope is fixed to c1, so an entry appended to c2 may never show up in a reply. The parse
  // result is dereferenced unchecked, so `arguments` has to be valid JSON.
  Result<json::Value> search(std::string_view arguments, const async::CancellationToken& token = {},
                             const query::SearchTimes& times = {}) {
    return query::search(j.db, IndexLayout::desktop, "c1", *json::parse(arguments), token, times);
  }

  // For searches that should succeed. It uses EXPECT because ASSERT needs a function returning
  // void; after a failure the test goes on with an empty object.
  json::Object page(std::string_view arguments) {
    auto reply = search(arguments);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    return reply ? reply->as_object() : json::Object();
  }

  JournalDb j;
};

// Keeps the order of the hits, so comparing the result with a list checks the ranking as well as
// the set.
std::vector<std::int64_t> sequences(const json::Object& page) {
  std::vector<std::int64_t> out;
  for (const auto& hit : page.at("entries").as_array()) out.push_back(hit.at("sequence").as_int64());
  return out;
}

// Changes nothing but the cursor. A cursor is served only with the arguments it was issued for, so
// a page after the first has to repeat them.
std::string with_cursor(std::string_view arguments, const json::Value& cursor) {
  auto object = json::parse(arguments)->as_object();
  object["cursor"] = cursor;
  return json::to_string(object);
}

// Folds three outcomes into one string: "succeeded", the code of a refusal, or the message of any
// other error. A comparison with it does not show which kind of failure it was.
std::string failure_code(const Result<json::Value>& reply) {
  if (reply) return "succeeded";
  const auto refused = agent_core::invocation::RejectedBeforeDispatch::from(reply.error());
  return refused ? refused->code : reply.error().message;
}

TEST(HistorySearch, RanksWithinBoundsAndPagesThroughTheCache) {
  SearchFixture f;
  // One entry has both words of the query, one has a single word, one has none, and the entry of
  // c2 has both but lies outside the scope.
  const auto both = f.entry("c1", "quick brown fox");
  const auto fox = f.entry("c1", "a fox alone");
  const auto dog = f.entry("c1", "lazy dog");
  f.entry("c2", "quick fox elsewhere");

  const auto all = f.page(R"({"query":"quick fox"})");
  // The entry matching both words comes first although it is the older one, so the order here is
  // not newest first.
  EXPECT_EQ(sequences(all), (std::vector<std::int64_t>{both, fox}));
  EXPECT_EQ(all.at("entries").at(0).at("read_with").at("entry_pointer"), "/parts/0/text");
  EXPECT_EQ(all.at("entries").at(0).at("run_id"), "run-1");
  EXPECT_EQ(all.at("coverage").at("exhaustive"), true);
  EXPECT_TRUE(all.at("next_cursor").is_null());
  // Both bounds are exclusive: after the first entry only the second is left, and before the
  // second only the first.
  EXPECT_EQ(sequences(f.page(R"({"query":"quick fox","after_sequence":)" + std::to_string(both) + "}")),
            (std::vector<std::int64_t>{fox}));
  EXPECT_EQ(sequences(f.page(R"({"query":"quick fox","before_sequence":)" + std::to_string(fox) + "}")),
            (std::vector<std::int64_t>{both}));
  auto quoted = sequences(f.page(R"({"query":"say \"fox\" OR"})"));  // text, never FTS5 syntax
  // Only the word fox occurs in the entries, once in each of the two, so the test sorts the hits
  // and leaves their order open.
  std::sort(quoted.begin(), quoted.end());
  EXPECT_EQ(quoted, (std::vector<std::int64_t>{both, fox}));
  // Two characters are too few for a trigram, yet the query must still find "dog" by its
  // beginning.
  EXPECT_EQ(sequences(f.page(R"({"query":"do"})")), (std::vector<std::int64_t>{dog}));

  // One hit a page: the cursor walks the frozen ranking; the same search again reuses it.
  const std::string one = R"({"query":"quick fox","limit":1})";
  // With two hits and a limit of 1, the first page ends in a string cursor and the second, which
  // takes the last hit, in null.
  const auto first = f.page(one);
  ASSERT_TRUE(first.at("next_cursor").is_string());
  const auto second = f.page(with_cursor(one, first.at("next_cursor")));
  EXPECT_EQ(sequences(first), (std::vector<std::int64_t>{both}));
  EXPECT_EQ(sequences(second), (std::vector<std::int64_t>{fox}));
  EXPECT_TRUE(second.at("next_cursor").is_null());
  // Counted before the search is repeated: an equal cursor and an unchanged count together show
  // that no second ranking was stored.
  const auto hits = f.j.count("SELECT COUNT(*) FROM history_hits");
  EXPECT_EQ(f.page(one).at("next_cursor"), first.at("next_cursor"));
  EXPECT_EQ(f.j.count("SELECT COUNT(*) FROM history_hits"), hits);

  // Without catch-up, a new entry past the cursor and a queued one behind it stay unseen.
  f.entry("c1", "quick fox again");
  // The entry `fox` is already indexed, and queueing it by hand marks it as waiting again. The
  // search must then leave it out and report that its coverage is not exhaustive.
  f.j.exec("INSERT INTO history_pending VALUES('c1'," + std::to_string(fox) + ")");
  query::SearchTimes no_catch_up;
  no_catch_up.catch_up = std::chrono::milliseconds(-1);
  auto lagging = f.search(R"({"query":"quick fox"})", {}, no_catch_up);
  ASSERT_TRUE(lagging) << lagging.error().message;
  EXPECT_EQ(sequences(lagging->as_object()), (std::vector<std::int64_t>{both}));
  EXPECT_EQ(lagging->at("coverage").at("exhaustive"), false);
}

TEST(HistorySearch, RefusesCursorsItCannotServe) {
  SearchFixture f;
  f.entry("c1", "quick fox");
  f.entry("c1", "quick fox two");
  const std::string one = R"({"query":"fox","limit":1})";
  // Two entries match and the limit is 1, so there is a second page and the cursor is not null.
  const auto cursor = f.page(one).at("next_cursor");
  ASSERT_TRUE(cursor.is_string());
  // A control: the same cursor is accepted here, so each refusal below comes from what its case
  // changes.
  EXPECT_EQ(failure_code(f.search(with_cursor(one, cursor))), "succeeded");

  // `before` is SQL run ahead of the search. Its effect stays in the database for the cases that
  // follow, so their order matters.
  struct Case {
    std::string name, arguments, code;
    std::string_view before = "";
  };
  // The first three cases fail on the cursor text or on arguments it was not issued for; the
  // unknown id is well encoded but names no stored query. When the last case runs, the epoch has
  // already moved on, so the cursor is both old and stale, and the expected code is the one for
  // expiry.
  const std::vector<Case> cases = {
      {"undecodable", with_cursor(one, json::Value("not+a/cursor")), "history_invalid_cursor"},
      {"other limit", with_cursor(R"({"query":"fox","limit":2})", cursor), "history_invalid_cursor"},
      {"other mode", with_cursor(R"({"query":"fox","limit":1,"mode":"phrase"})", cursor), "history_invalid_cursor"},
      {"unknown id", with_cursor(one, json::Value(engine::encode_cursor("nope", 1))),
       "history_invalid_or_expired_cursor"},
      {"stale", with_cursor(one, cursor), "history_stale_cursor", "UPDATE history_state SET epoch=epoch+1"},
      {"expired", with_cursor(one, cursor), "history_invalid_or_expired_cursor",
       "UPDATE history_queries SET created_at=created_at-86401"},
  };
  for (const auto& c : cases) {
    if (!c.before.empty()) f.j.exec(c.before);
    EXPECT_EQ(failure_code(f.search(c.arguments)), c.code) << c.name;
  }
}

TEST(HistorySearch, CacheKeepsTheNewestQueriesOfAScope) {
  SearchFixture f;
  f.entry("c1", "words");
  f.page(R"({"query":"q0"})");
  // Read while q0 is the only stored query, so the statement needs no condition to find its id.
  const auto oldest = f.j.db.query_text("SELECT id FROM history_queries");
  ASSERT_TRUE(oldest && *oldest);
  // Adds q1 to q33, which makes 34 queries with q0. At 32 kept, the two oldest must go, and q0 is
  // one of them. No entry matches any of these, so queries without hits are stored too.
  for (int i = 1; i < 34; ++i) f.page(R"({"query":"q)" + std::to_string(i) + R"("})");
  EXPECT_EQ(f.j.count("SELECT COUNT(*) FROM history_queries WHERE scope='c1'"), 32);
  EXPECT_EQ(f.j.count("SELECT COUNT(*) FROM history_queries WHERE id='" + **oldest + "'"), 0);
}

TEST(HistorySearch, CancellationAndBudget) {
  SearchFixture f;
  // All 120 entries match "zz", far more than a page holds, so the ten hits at the end are the
  // default page size and not the number of matches.
  for (int i = 0; i < 120; ++i) f.entry("c1", "zz filler " + std::to_string(i));
  async::CancellationToken cancelled;
  // Cancelled before the search starts, so the outcome does not depend on timing.
  cancelled.cancel();
  EXPECT_EQ(failure_code(f.search(R"({"query":"zz"})", cancelled)), "history_cancelled");
  query::SearchTimes no_time;
  no_time.budget = std::chrono::milliseconds(0);
  EXPECT_EQ(failure_code(f.search(R"({"query":"zz"})", {}, no_time)), "history_search_timeout");
  // Neither the cancelled search nor the one out of time may leave a stored query behind, since a
  // later search could otherwise reuse an unfinished ranking.
  EXPECT_EQ(f.j.count("SELECT COUNT(*) FROM history_queries"), 0);
  // The handler went with the search: the next one runs to its end.
  EXPECT_EQ(f.page(R"({"query":"zz"})").at("entries").as_array().size(), 10u);
}

}  // namespace
}  // namespace kovra::agent_history
