// The description of original requests, its envelope, and their collection from the journal.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_core/source_memory.hpp"
#include "kovra/agent_core/source_page_hints.hpp"
#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"
#include "paged_sources.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::SequencedMessage;
using budget::ContextBudget;
using request_sources::Maps;
using request_sources::RequestSources;

// Entries go in as 9, 4, 7 and must come out by ascending sequence. Sequence 7 has no run in the
// maps, so its run_id is empty and its status "unknown". The whole text is compared because member
// order is part of what is fixed here, not only the values.
TEST(RequestSources, DescriptionOfOriginals) {
  const Message a = Message::from_text("user", "a");
  const std::vector<SequencedMessage> entries = {{9, a}, {4, a}, {7, Message::from_text("user", "b")}};
  const Maps maps{{{9, "r9"}, {4, "r4"}}, {{"r9", "running"}, {"r4", "cancelled"}}};
  const std::vector<std::int64_t> active = {9};
  // The digest covers the JSON text of the whole message, role included, not just the words in it.
  // Entries 9 and 4 hold the same message and therefore share one digest.
  const std::string sha_a = sha256_hex(json::to_text(a));
  const std::string sha_b = sha256_hex(json::to_text(Message::from_text("user", "b")));
  EXPECT_EQ(
      json::to_string(*request_sources::describe(entries, 5, true, "r9", active, maps)),
      R"({"version":2,"active_run_id":"r9","active_input_sequences":[9],"active_run_status":"running",)"
      R"("source":"original_user_journal","projection":"bounded_verbatim","supported":true,"complete":false,)"
      R"("projected":[{"sequence":4,"active":false,"sha256":")" +
          sha_a +
          R"(","run_id":"r4","run_status":"cancelled"},)"
          R"({"sequence":7,"active":false,"sha256":")" +
          sha_b +
          R"(","run_id":"","run_status":"unknown"},)"
          R"({"sequence":9,"active":true,"sha256":")" +
          sha_a +
          R"(","run_id":"r9","run_status":"running"}],)"
          R"("older_sources":{"read_with":{"requests_before":5,"limit":16}},"semantic_completion":"not_inferred"})");

  // Supported follows the available flag alone, while complete needs both an available journal and
  // no cursor: {true, 3} is supported but not complete.
  struct Case {
    bool available;
    std::optional<std::int64_t> cursor;
    bool supported, complete;
  };
  for (const Case& c : std::vector<Case>{{true, std::nullopt, true, true}, {false, std::nullopt, false, false},
                                         {true, 3, true, false}}) {
    const auto d = *request_sources::describe({}, c.cursor, c.available, "r1", {}, Maps{});
    EXPECT_EQ(d.at("supported").as_bool(), c.supported);
    EXPECT_EQ(d.at("complete").as_bool(), c.complete);
    // older_sources is null exactly when there is no cursor, so a reader can tell from it whether
    // there is anything further to ask for.
    EXPECT_EQ(d.at("older_sources").is_null(), !c.cursor);
    EXPECT_EQ(d.at("active_run_status"), "unknown");
    EXPECT_TRUE(d.at("projected").as_array().empty());
  }
}

TEST(RequestSources, EnvelopeIsHeaderLineFeedJson) {
  const json::Value d = *request_sources::describe({}, std::nullopt, true, "r1", {}, Maps{});
  const Message m = request_sources::envelope(d);
  EXPECT_EQ(m.role, "user");
  ASSERT_EQ(m.parts.size(), 1u);
  // The header's length in bytes is fixed, so even a one-character edit of its wording fails here
  // and has to be made on purpose.
  EXPECT_EQ(request_sources::kHeader.size(), 1232u);
  EXPECT_EQ(m.text_content(), std::string(request_sources::kHeader) + "\n" + json::to_string(d));
  // The envelope is a plain user message; none of the optional fields that tie a message to a
  // provider, a usage count or an observation may be set.
  EXPECT_FALSE(m.provider || m.context_usage || m.observation_for);
}

// Takes the sequence first, unlike the field order of RequestSource, so that lists of sources read
// by their sequence numbers.
ports::RequestSource source(std::int64_t sequence, std::string run, std::string text = "do it") {
  return ports::RequestSource{std::move(run), Message::from_text("user", std::move(text)), sequence};
}

// Holds what one collection needs. Tests fill the store and adjust the budget first and then call
// run(); the conversation is "conv" and the active run is "run".
struct Collect {
  async::Runtime runtime;
  // Shared so that a test can still change the store and read its counters after handing it to
  // collect.
  std::shared_ptr<testing::PagedSources> store = std::make_shared<testing::PagedSources>();
  ContextBudget budget;

  // Only "run" gets a status. Other runs a test adds count as "unknown" unless the test sets one
  // for them.
  Collect() {
    agent_types::settings::Settings s;
    s.provider = "local";
    s.model = "m";
    s.context_window = 200000;
    s.max_output_tokens = 8192;
    budget = *ContextBudget::make(s, "", {});
    store->statuses = {{"run", "running"}};
  }

  // Blocks until the collection is done. The default input is sequence 20 of the active run;
  // passing an empty list leaves only what the store's pages yield.
  Result<RequestSources> run(std::vector<ports::RequestSource> own = {source(20, "run", "now")}) {
    auto got = runtime.block_on(request_sources::collect(std::move(own), store, "conv", "run", budget));
    if (!got) return std::move(got).error();
    // The first star unwraps the result and the second the shared collection, which is returned as
    // a copy. Tests that compare the identity of collections call collect directly instead.
    return **got;
  }
};

std::vector<std::int64_t> sequences(const std::vector<SequencedMessage>& list) {
  std::vector<std::int64_t> out;
  for (const auto& e : list) out.push_back(e.sequence);
  return out;
}

TEST(Collection, WithoutRequestSourcesOnlyTheRunsInputs) {
  Collect c;
  // A journal that cannot list requests is no error: the run's own input is still projected and
  // the description says supported is false.
  c.store->available = false;
  const auto got = c.run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sequences(got->entries), (std::vector<std::int64_t>{20}));
  EXPECT_EQ(got->active_input_sequences, (std::vector<std::int64_t>{20}));
  EXPECT_TRUE(got->lifecycle.empty() && got->historical.empty());
  EXPECT_FALSE(got->description.at("supported").as_bool());
  EXPECT_EQ(got->envelope.text_content(),
            std::string(request_sources::kHeader) + "\n" + json::to_string(got->description));
}

TEST(Collection, EarlierRequestsWithTheirRunsNewestFirst) {
  Collect c;
  // 20 is the run's own input and also listed among the sources: taken once.
  c.store->sources = {source(20, "run", "now"), source(17, "r2"), source(15, "r2"), source(12, "r1"),
                      source(3, "r0")};
  // r0 is left out on purpose, so its request at sequence 3 must be carried with the status
  // "unknown".
  c.store->statuses = {{"run", "running"}, {"r2", "cancelled"}, {"r1", "completed"}};
  const auto got = c.run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sequences(got->entries), (std::vector<std::int64_t>{3, 12, 15, 17, 20}));
  // One note for the cancelled run, at its first request; none for completed or unknown runs.
  ASSERT_EQ(sequences(got->lifecycle), (std::vector<std::int64_t>{15}));
  EXPECT_EQ(got->lifecycle[0].message, *Message::run_lifecycle("r2", "cancelled"));
  // Sequence 20 belongs to the active run and stays an ordinary entry; only requests of other runs
  // get the historical form.
  EXPECT_EQ(sequences(got->historical), (std::vector<std::int64_t>{3, 12, 15, 17}));
  EXPECT_EQ(got->historical[0].message,
            Message::historical_request(3, "r0", "unknown", Message::from_text("user", "do it")));
  const auto& d = got->description.as_object();
  EXPECT_TRUE(d.at("complete").as_bool());
  EXPECT_EQ(d.at("projected").as_array().size(), 5u);
  // The cost member follows the description's own members.
  EXPECT_EQ((d.end() - 1)->key(), "projected_input_cost");
  // The run's own input is counted as it stands, the four earlier requests in their longer
  // historical form, and the one lifecycle note on top. The envelope is not part of this member.
  std::uint64_t expected_cost = c.budget.message(Message::from_text("user", "now"));
  for (const auto& h : got->historical) expected_cost += c.budget.message(h.message);
  expected_cost += c.budget.message(got->lifecycle[0].message);
  EXPECT_EQ(d.at("projected_input_cost").as_uint64(), expected_cost);
}

// The run's own input is kept even with no room at all; only earlier requests are subject to the
// cut.
TEST(Collection, FullBudgetCutsAtTheFirstEarlierRequest) {
  Collect c;
  c.budget.input_budget = c.budget.fixed_tokens;  // nothing left for sources
  c.store->sources = {source(17, "r2"), source(15, "r2")};
  const auto got = c.run();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sequences(got->entries), (std::vector<std::int64_t>{20}));
  EXPECT_FALSE(got->description.at("complete").as_bool());
  // The bound is exclusive: 17 is the first request that did not fit, so asking for requests
  // before 18 returns it first.
  EXPECT_EQ(got->description.at("older_sources").at("read_with").at("requests_before").as_int64(), 18);
}

TEST(Collection, ManyPagesUntilTheSourceBudgetIsUsed) {
  Collect c;
  for (std::int64_t s = 1; s <= 1000; ++s) c.store->sources.push_back(source(s, "r" + std::to_string(s % 7)));
  // The factor 4 is there because earlier requests may use a quarter of what is free, so 16000
  // free tokens give them 4000.
  c.budget.input_budget = c.budget.fixed_tokens + 4 * 4000;  // a source budget of about 4000 tokens
  const auto got = c.run({});
  ASSERT_TRUE(got) << got.error().message;
  const auto taken = sequences(got->entries);
  ASSERT_FALSE(taken.empty());
  // More than one read shows that the budget, and not the end of the first page, decided where the
  // collection stopped.
  EXPECT_GT(c.store->reads, 1u);
  EXPECT_EQ(taken.back(), 1000);
  // If the oldest row taken is 901, the count must be 1000 - 901 + 1 = 100; a skipped or doubled
  // row would break the equation.
  EXPECT_EQ(static_cast<std::int64_t>(taken.size()), 1000 - taken.front() + 1);  // newest, without gaps
  EXPECT_EQ(got->description.at("older_sources").at("read_with").at("requests_before").as_int64(),
            taken.front());
  EXPECT_LE(got->description.at("projected_input_cost").as_uint64(), 4000u);
}

// The collection counts each original once and only the ends of the envelope per row; where it
// cuts must not differ by a single token from describing the whole list again for every row.
TEST(Collection, CutsWhereTheWholeEnvelopeNoLongerFits) {
  // Texts with quotes, backslashes, odd spacing and non-Latin scripts make the cost of a message
  // hard to predict from its length.
  const std::vector<std::string> texts = {"do it", "Xin chào, hãy tóm tắt báo cáo \"Q3\"", "日本語のテキスト 😀",
                                          "  spaced   out\n\nlines  ", "{\"sequence\":1}", "a\\b"};
  // Run ids and statuses are written into the description's rows, so quotes, commas, braces and
  // trailing spaces in them test the counting where one row's text meets the next.
  const std::vector<std::string> runs = {"r0", "run \"odd\"", "r,2{", "r3 "};
  const std::vector<std::string> states = {"cancelled", "completed", "odd status!", "failed "};
  // The budget is made from the provider and model, so the same cuts are checked under both
  // settings.
  for (const char* provider : {"local", "openai"}) {
    Collect c;
    agent_types::settings::Settings s;
    s.provider = provider;
    s.model = "gpt-4o";
    s.context_window = 200000;
    s.max_output_tokens = 8192;
    c.budget = *ContextBudget::make(s, "", {});
    for (std::size_t i = 0; i < runs.size(); ++i) c.store->statuses[runs[i]] = states[i];
    c.store->statuses["run"] = "running";
    // The cycles of 4 runs and 6 texts differ in length, so one run appears with several texts:
    // row 5 pairs run 1 with text 5, row 9 pairs run 1 with text 3.
    for (std::int64_t q = 1; q <= 60; ++q) {
      c.store->sources.push_back(source(q, runs[q % runs.size()], texts[q % texts.size()]));
    }
    // One of the run's inputs sits among the earlier requests, so it is not always described last.
    const std::vector<ports::RequestSource> own = {source(30, "run", "now"), source(70, "run", "then")};
    // The run's own inputs are paid for before the share for earlier requests is taken, so their
    // cost is kept apart from the needs worked out below.
    const std::uint64_t own_cost = c.budget.message(own[0].message) + c.budget.message(own[1].message);

    // The plain reading: what each row needs when the whole description is written and counted.
    std::vector<SequencedMessage> entries = {{30, own[0].message}, {70, own[1].message}};
    // Both own inputs are in the description from the start, with their run in the maps, before
    // the first earlier row is weighed.
    const std::vector<std::int64_t> active = {30, 70};
    Maps maps{{{30, "run"}, {70, "run"}}, c.store->statuses};
    std::set<std::string> noted;
    std::uint64_t used = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> needs;  // row, source budget it needs
    // Walks from newest to oldest, the order in which the collection takes rows, so that each need
    // includes all rows taken before it.
    for (std::int64_t q = 60; q >= 1; --q) {
      // Sequence 30 is already present as the run's own input; counting the journal's row of that
      // number again would shift every later need.
      if (q == 30) continue;
      const auto& row = c.store->sources[q - 1];
      // The run must be in the maps before the description is written, or the row would be counted
      // with an empty run id and status.
      maps.run_of[q] = row.run_id;
      const std::string& st = maps.status_of.at(row.run_id);
      const std::uint64_t h = c.budget.message(Message::historical_request(q, row.run_id, st, row.message));
      const auto note = Message::run_lifecycle(row.run_id, st);
      // A run's note is charged once, at the newest of its rows, which is met first. Later rows of
      // that run cost only their historical form, and a status that yields no note costs nothing.
      const std::uint64_t l = note && !noted.contains(row.run_id) ? c.budget.message(*note) : 0;
      auto with = entries;
      with.push_back({q, row.message});
      std::vector<std::string> digests;
      for (const auto& e : with) digests.push_back(request_sources::digest(e.message));
      // The description is written with the row under trial included and the cursor at that row,
      // as if the collection stopped right after it. This holds even for row 1, though a finished
      // collection has no cursor there.
      const std::string text = std::string(request_sources::kHeader) + "\n" +
                               request_sources::description_text(with, digests, q, true, "run", active, maps);
      // The envelope is counted afresh for each row and left out of used, because a longer
      // description replaces the shorter one rather than adding to it.
      needs.emplace_back(q, used + h + l + c.budget.message(Message::from_text("user", text)));
      entries.push_back({q, row.message});
      used += h + l;
      if (l > 0) noted.insert(row.run_id);
    }
    for (std::size_t k = 0; k < needs.size(); k += 7) {
      // Tries the exact need and one token less. With a need of 500, a room of 500 must admit the
      // row and 499 must not, which exposes a difference of a single token.
      for (const std::uint64_t room : {needs[k].second, needs[k].second - 1}) {
        std::size_t fit = 0;
        while (fit < needs.size() && needs[fit].second <= room) ++fit;
        // Turns the wanted room back into an input budget: fixed tokens and own inputs are covered
        // in full, and four times the room leaves exactly room as the quarter for earlier
        // requests.
        c.budget.input_budget = c.budget.fixed_tokens + own_cost + 4 * room;
        const auto got = c.run(own);
        ASSERT_TRUE(got) << got.error().message;
        // The two own inputs are there whatever the room, so only the rest of the count depends on
        // the cut.
        EXPECT_EQ(got->entries.size(), 2 + fit) << provider << " " << room;
        const auto& older = got->description.at("older_sources");
        ASSERT_EQ(older.is_null(), fit == needs.size()) << provider << " " << room;
        if (fit < needs.size()) {
          // The cursor comes from the first row that did not fit, not from the last one taken. If
          // rows 60 to 31 fit, the next candidate is 29, because 30 is the run's own, and the
          // cursor is 30.
          EXPECT_EQ(older.at("read_with").at("requests_before").as_int64(), needs[fit].first + 1) << provider;
        }
      }
    }
  }
}

// Builds a request with a provider part whose free JSON value keeps its members in the order
// given. The value must be valid JSON, as the parse result is used directly.
ports::RequestSource with_free_value(std::int64_t sequence, std::string run, const char* value) {
  Message m = Message::from_text("user", "see");
  m.parts.emplace_back(agent_types::context::Part::Provider{"openai", *json::parse(value)});
  return ports::RequestSource{std::move(run), std::move(m), sequence};
}

// The earlier collection is passed back in, and the very same object must be returned if nothing
// it rests on has changed. Otherwise a new one is built that equals a fresh collection.
TEST(Collection, KeptWhileTheJournalAnswersAsBefore) {
  struct Case {
    const char* what;
    std::function<void(Collect&)> change;
    bool kept;
  };
  // Reordered members in a free value count as a change although the values are equal, and a
  // budget that differs by one token is enough to collect again.
  const std::vector<Case> cases = {
      {"nothing changed", [](Collect&) {}, true},
      {"an earlier request's text", [](Collect& c) { c.store->sources[1] = source(17, "r2", "else"); }, false},
      {"a run's status", [](Collect& c) { c.store->statuses["r1"] = "cancelled"; }, false},
      {"one more request", [](Collect& c) { c.store->sources.push_back(source(19, "r3")); }, false},
      {"a free value's members in another order",
       [](Collect& c) { c.store->sources[2] = with_free_value(12, "r1", R"({"b":2,"a":1})"); }, false},
      {"the budget", [](Collect& c) { c.budget.fixed_tokens += 1; }, false},
  };
  const std::vector<ports::RequestSource> own = {source(20, "run", "now")};
  for (const Case& k : cases) {
    Collect c;
    c.store->sources = {source(20, "run", "now"), source(17, "r2"), with_free_value(12, "r1", R"({"a":1,"b":2})")};
    c.store->statuses = {{"run", "running"}, {"r2", "completed"}, {"r1", "completed"}};
    const auto first = c.runtime.block_on(request_sources::collect(own, c.store, "conv", "run", c.budget));
    ASSERT_TRUE(first) << k.what;
    k.change(c);
    // Snapshots of the read counter split the work: before to between is the repeated collection,
    // and between to the end is the fresh one.
    const std::size_t before = c.store->reads;
    const auto again = c.runtime.block_on(request_sources::collect(own, c.store, "conv", "run", c.budget, *first));
    const std::size_t between = c.store->reads;
    const auto fresh = c.runtime.block_on(request_sources::collect(own, c.store, "conv", "run", c.budget));
    ASSERT_TRUE(again && fresh) << k.what;
    // Identity is compared, not content, since a rebuilt collection could be equal and still not
    // be the kept one.
    EXPECT_EQ(again->get() == first->get(), k.kept) << k.what;
    EXPECT_EQ((*again)->description, (*fresh)->description) << k.what;
    EXPECT_EQ((*again)->envelope, (*fresh)->envelope) << k.what;
    EXPECT_EQ(*(*again)->pinning.texts, *(*fresh)->pinning.texts) << k.what;
    EXPECT_EQ((*again)->pinning.pairs, (*fresh)->pinning.pairs) << k.what;
    // What was read to compare is not read again to collect.
    EXPECT_EQ(between - before, c.store->reads - between) << k.what;
  }
}

// Pages the journal read ahead, with a page or handed over with the turn's inputs, answer the
// page reads that follow: the same collection, with a trip to the journal only where nothing was
// read ahead.
TEST(Collection, PagesReadAheadAnswerTheReadsThatFollow) {
  // read_ahead is the number of pages a trip brings beyond the one asked for; first_given says
  // whether the first read is passed in by the caller.
  struct Case {
    const char* what;
    std::int64_t sources;
    std::uint64_t source_budget;  // tokens; 0 for the whole free budget
    std::size_t read_ahead;
    bool first_given;
  };
  const std::vector<Case> cases = {
      {"every page in the first trip", 40, 0, 3, false},
      {"more pages than one trip reads", 200, 0, 2, false},
      {"cut inside the pages read ahead", 1000, 600, 3, false},
      {"the first read handed over", 40, 0, 3, true},
      {"the first read handed over alone", 40, 0, 0, true},
      {"a handed-over read and more trips", 200, 0, 1, true},
  };
  auto collect = [](Collect& c, std::optional<ports::RequestSourceRead> first) {
    // Sequence 2000 lies above every source in the cases, so the own input never coincides with a
    // listed row.
    const std::vector<ports::RequestSource> own = {source(2000, "run", "now")};
    return c.runtime.block_on(
        request_sources::collect(own, c.store, "conv", "run", c.budget, nullptr, std::move(first)));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto fill = [&](Collect& c) {
      for (std::int64_t s = 1; s <= k.sources; ++s) c.store->sources.push_back(source(s, "r" + std::to_string(s % 5)));
      c.store->statuses = {{"run", "running"}, {"r1", "cancelled"}, {"r2", "completed"}};
      if (k.source_budget > 0) c.budget.input_budget = c.budget.fixed_tokens + 4 * k.source_budget;
    };
    Collect plain;
    fill(plain);
    const auto expected = collect(plain, std::nullopt);
    ASSERT_TRUE(expected) << expected.error().message;
    // With nothing read ahead a trip brings one page, so the trips of the plain collection are the
    // number of pages it needs.
    const std::size_t pages = plain.store->trips;

    Collect ahead;
    fill(ahead);
    ahead.store->read_ahead = k.read_ahead;
    std::optional<ports::RequestSourceRead> first;
    if (k.first_given) {
      first =
          ahead.runtime.block_on(ahead.store->request_sources_with_states("conv", std::nullopt, ports::kTurnSourcePage))
              .value();
      // The first read was made by the test, not by the collection, so it must not count among the
      // collection's trips.
      ahead.store->trips = 0;
    }
    const auto got = collect(ahead, std::move(first));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)->description, (*expected)->description);
    EXPECT_EQ((*got)->envelope, (*expected)->envelope);
    EXPECT_EQ(sequences((*got)->entries), sequences((*expected)->entries));
    EXPECT_EQ(sequences((*got)->lifecycle), sequences((*expected)->lifecycle));
    EXPECT_EQ(*(*got)->pinning.texts, *(*expected)->pinning.texts);
    EXPECT_EQ((*got)->pinning.pairs, (*expected)->pinning.pairs);
    const std::size_t per_trip = k.read_ahead + 1;
    // A handed-over read already covers per_trip pages. With 5 pages and 2 per trip, 3 are left
    // and need (3 + 1) / 2 = 2 trips; if it covers them all, none is needed.
    const std::size_t left = k.first_given ? (pages > per_trip ? pages - per_trip : 0) : pages;
    EXPECT_EQ(ahead.store->trips, (left + per_trip - 1) / per_trip);
    // The collection counts the pages it read, and a first read of that many answers it alone: the
    // next turn of the conversation asks for that many.
    EXPECT_EQ((*got)->pages, pages);
    Collect hinted;
    fill(hinted);
    // One page asked for plus pages - 1 read ahead is exactly what the collection needs, hence the
    // expected zero trips afterwards.
    hinted.store->read_ahead = pages - 1;
    auto whole = hinted.runtime.block_on(
        hinted.store->request_sources_with_states("conv", std::nullopt, ports::kTurnSourcePage));
    ASSERT_TRUE(whole);
    hinted.store->trips = 0;
    const auto hinted_got = collect(hinted, std::move(*whole));
    ASSERT_TRUE(hinted_got);
    EXPECT_EQ((*hinted_got)->envelope, (*expected)->envelope);
    EXPECT_EQ(hinted.store->trips, 0u);

    // The kept collection is checked against the journal through the same pages read ahead.
    const std::size_t before = ahead.store->trips;
    const std::vector<ports::RequestSource> own = {source(2000, "run", "now")};
    // No first read is passed this time, so the check fetches its pages itself, and the trips are
    // those for all pages, rounded up.
    const auto again =
        ahead.runtime.block_on(request_sources::collect(own, ahead.store, "conv", "run", ahead.budget, *got));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), got->get());
    EXPECT_EQ(ahead.store->trips - before, (pages + per_trip - 1) / per_trip);
  }
}

// The memory a collection leaves answers the next one's reads below the newest page while the
// journal's revision is the one it was read under: the same collection as a fresh one, no trip
// beyond the turn's first read, and what was worked out of each kept row taken as it is. A
// changed revision leaves the memory unused.
TEST(Collection, AMemoryAnswersForOlderRowsWhileTheRevisionHolds) {
  struct Case {
    const char* what;
    std::function<void(Collect&)> change;
    bool revision_changes;
    bool held;
    std::size_t trips;  // beyond the turn's first read, while the memory holds
  };
  const std::vector<Case> cases = {
      {"only the next run's request", [](Collect&) {}, false, true, 0},
      {"more new requests than a page",
       [](Collect& c) {
         // These 40 rows lie above 1000, the newest row in the memory, so the memory cannot answer
         // for them and the journal has to be asked.
         for (std::int64_t s = 1100; s < 1140; ++s) c.store->sources.push_back(source(s, "r4"));
       },
       false, true, 2},
      {"a run whose status could change has", [](Collect& c) { c.store->statuses["r2"] = "interrupted"; }, false, true,
       0},
      {"a smaller budget", [](Collect& c) { c.budget.input_budget = c.budget.fixed_tokens + 4 * 5000; }, false, true,
       0},
      {"an earlier request rewritten", [](Collect& c) { c.store->sources[40] = source(41, "r1", "rewritten"); }, true,
       false, 0},
      {"an earlier request deleted", [](Collect& c) { c.store->sources.erase(c.store->sources.begin() + 40); }, true,
       false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Collect c;
    for (std::int64_t s = 1; s <= 100; ++s) c.store->sources.push_back(source(s, "r" + std::to_string(s % 5)));
    c.store->sources.push_back(source(1000, "run", "now"));
    c.store->statuses = {{"run", "running"}, {"r0", "completed"}, {"r1", "cancelled"}, {"r2", "failed"}};
    // A revision has to be set before the first collection, or it would leave no memory to carry
    // over.
    c.store->revision = 7;
    const auto first = c.runtime.block_on(
        request_sources::collect({source(1000, "run", "now")}, c.store, "conv", "run", c.budget));
    ASSERT_TRUE(first) << first.error().message;
    const auto memory = (*first)->memory;
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->rows.size(), 101u);
    // Runs are listed by their newest row: run at 1000, r4 at 99, r3 at 98, r2 at 97. Completed r0
    // and cancelled r1 are settled and left out; failed r2 and the runs without a status are not.
    EXPECT_EQ(memory->unsettled_runs(), (std::vector<std::string>{"run", "r4", "r3", "r2"}));

    // The next run: its request is the newest, the last one's run has completed.
    c.store->sources.push_back(source(1200, "next", "and now"));
    c.store->statuses["run"] = "completed";
    c.store->statuses["next"] = "running";
    k.change(c);
    if (k.revision_changes) c.store->revision = 8;
    const std::vector<ports::RequestSource> own = {source(1200, "next", "and now")};
    auto turn_read = [&c] {
      return c.runtime.block_on(c.store->request_sources_with_states("conv", std::nullopt, ports::kTurnSourcePage))
          .value();
    };
    // The states of unsettled runs are read after the change, which is how a new status reaches
    // the collection while the revision, and so the memory, still holds.
    auto known = c.runtime.block_on(c.store->run_states("conv", memory->unsettled_runs())).value();
    auto first_read = turn_read();
    // Reset after the turn's own reads, so that only trips made by the collection itself are
    // counted.
    c.store->trips = 0;
    const auto carried = c.runtime.block_on(
        request_sources::collect(own, c.store, "conv", "next", c.budget, nullptr, first_read, memory, known));
    const std::size_t carried_trips = c.store->trips;
    c.store->trips = 0;
    // The same first read is given but neither memory nor known states, which makes this the
    // reference for both the content and the trips.
    const auto fresh =
        c.runtime.block_on(request_sources::collect(own, c.store, "conv", "next", c.budget, nullptr, first_read));
    const std::size_t fresh_trips = c.store->trips;
    ASSERT_TRUE(carried && fresh);
    EXPECT_EQ((*carried)->description, (*fresh)->description);
    EXPECT_EQ((*carried)->envelope, (*fresh)->envelope);
    EXPECT_EQ(sequences((*carried)->entries), sequences((*fresh)->entries));
    EXPECT_EQ(sequences((*carried)->historical), sequences((*fresh)->historical));
    EXPECT_EQ(sequences((*carried)->lifecycle), sequences((*fresh)->lifecycle));
    EXPECT_EQ(*(*carried)->pinning.texts, *(*fresh)->pinning.texts);
    EXPECT_EQ((*carried)->pinning.pairs, (*fresh)->pinning.pairs);
    EXPECT_EQ((*carried)->pinning.historical_tokens, (*fresh)->pinning.historical_tokens);
    EXPECT_EQ((*carried)->pinning.entry_tokens, (*fresh)->pinning.entry_tokens);
    // Held, the memory answered the pages below its newest row and its memos were taken as they were.
    EXPECT_EQ(carried_trips, k.held ? k.trips : fresh_trips);
    // Guards the case itself: if a fresh collection needed no more trips than the carried one, the
    // memory would have shown no saving.
    EXPECT_GT(fresh_trips, k.trips);
    const auto& left = (*carried)->memory;
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->revision, k.revision_changes ? 8u : 7u);
    // Row 10 is untouched in every case, so a memo that differs means it was worked out anew, not
    // that its request changed.
    EXPECT_EQ(left->memos.at(10) == memory->memos.at(10), k.held);
  }
}

// A journal that keeps no revision leaves no memory.
TEST(Collection, NoMemoryWithoutARevision) {
  Collect c;
  for (std::int64_t s = 1; s <= 40; ++s) c.store->sources.push_back(source(s, "r1"));
  c.store->statuses = {{"run", "running"}, {"r1", "completed"}};
  const auto got = c.run({source(20, "run", "now")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->memory, nullptr);
}

// A conversation's next first read asks for the pages its last collection read and one more, within
// bounds; a conversation noted longest ago is forgotten past the table's size.
TEST(SourcePageHints, AskForWhatTheLastCollectionRead) {
  SourcePageHints hints;
  EXPECT_EQ(hints.pages_for("a"), kTurnSourcePages);
  struct Case {
    std::size_t noted;
    std::uint32_t asked;
  };
  // The answer is the noted count plus one, held between the two bounds: 11 gives 12, while 0 and
  // 3 fall back to the lower bound and 500 is cut to the upper one.
  const std::vector<Case> cases = {{0, kTurnSourcePages}, {3, kTurnSourcePages}, {11, 12}, {500, kMostTurnSourcePages}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noted);
    hints.note("a", c.noted);
    EXPECT_EQ(hints.pages_for("a"), c.asked);
  }
  // Notes 11 again so that "a" holds an answer other than the default; only then does getting the
  // default back prove that it was forgotten after 256 other conversations.
  hints.note("a", 11);
  for (int i = 0; i < 256; ++i) hints.note("other-" + std::to_string(i), 7);
  EXPECT_EQ(hints.pages_for("a"), kTurnSourcePages);
  EXPECT_EQ(hints.pages_for("other-255"), 8u);
}

// A page's cursor must equal its last row's sequence, and sequences must be positive and fall
// strictly, within a page and across pages. After a page ending at 4 with cursor 4, a next page
// starting at 3 is accepted and one starting at 4 is refused.
TEST(Collection, PageContract) {
  using Page = ports::RequestSourcePage;
  Message assistant = Message::from_text("assistant", "x");
  Message call = Message::from_text("user", "x");
  // The role is "user", so this message can be refused only for the call it carries; checking the
  // role alone would let it through.
  call.parts.emplace_back(agent_types::context::Part::Call{"c", "read", json::Object{}, std::nullopt});
  struct Case {
    const char* what;
    std::vector<Page> pages;
    const char* error;  // null: the collection succeeds
  };
  const std::vector<Case> cases = {
      {"next cursor at the last row",
       {Page{{source(9, "a"), source(7, "a"), source(4, "a")}, 4}, Page{{source(3, "a")}, {}}},
       nullptr},
      {"next cursor elsewhere",
       {Page{{source(9, "a"), source(7, "a"), source(4, "a")}, 5}},
       "Invalid request page cursor"},
      {"next page not below the bound",
       {Page{{source(9, "a"), source(7, "a"), source(4, "a")}, 4}, Page{{source(4, "a")}, {}}},
       "Request source cursor did not advance"},
      {"rows not descending", {Page{{source(7, "a"), source(9, "a")}, {}}}, "Request source cursor did not advance"},
      {"a repeated row", {Page{{source(7, "a"), source(7, "a")}, {}}}, "Request source cursor did not advance"},
      {"sequence zero", {Page{{source(0, "a")}, {}}}, "Request source cursor did not advance"},
      {"an empty page naming a cursor", {Page{{}, 3}}, "Empty request page cannot advance a cursor"},
      {"an answer among the originals",
       {Page{{ports::RequestSource{"a", assistant, 5}}, {}}},
       "Invalid original request provenance"},
      {"a call among the originals",
       {Page{{ports::RequestSource{"a", call, 5}}, {}}},
       "Invalid original request provenance"},
  };
  for (const Case& k : cases) {
    Collect c;
    // The store answers with these pages as written, which allows sequences and cursors that break
    // the rules.
    c.store->scripted = k.pages;
    const auto got = c.run({});
    if (k.error == nullptr) {
      ASSERT_TRUE(got) << k.what << ": " << got.error().message;
      // Pages arrive newest first, but the entries are in ascending order across page borders.
      EXPECT_EQ(sequences(got->entries), (std::vector<std::int64_t>{3, 4, 7, 9})) << k.what;
    } else {
      // One bad page fails the whole collection; rows from earlier valid pages are not returned as
      // a partial result.
      ASSERT_FALSE(got) << k.what;
      EXPECT_EQ(got.error().message, k.error) << k.what;
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core
