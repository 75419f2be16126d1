// The journal's combined reads of a turn on the state database: each must answer what the reads it
// stands for answer one by one, since the engine takes it in their place.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
namespace compaction = agent_core::compaction;

struct TurnFixture : JournalFixture {
  store::StartedRun first = start("req-1");  // transcript sequence 1

  std::int64_t append(std::string_view run_id, std::string_view role, std::string_view text) {
    auto guard = lock_for_test(*db->store);
    auto message = Message::from_text(std::string(role), std::string(text)).to_value();
    return store::append_transcript(guard.connection(), first.conversation_id, run_id, "message", message).value();
  }
  void exec(const std::string& sql) {
    auto guard = lock_for_test(*db->store);
    if (!guard.connection().exec(sql)) throw std::runtime_error(sql);
  }
};

ports::TurnReads turn_reads(bool history, std::optional<std::int64_t> after = std::nullopt,
                            std::vector<std::string> states_of = {}, std::map<std::string, std::string> settled = {}) {
  ports::TurnReads reads;
  reads.source_pages = agent_core::kTurnSourcePages;
  reads.history = history;
  reads.history_after = after;
  reads.states_of = std::move(states_of);
  reads.settled = std::move(settled);
  return reads;
}

compaction::Checkpoint checkpoint_through(std::int64_t through) {
  compaction::Checkpoint c;
  c.id = "c1";
  c.from_sequence = 1;
  c.through_sequence = through;
  c.first_kept_sequence = through + 1;
  c.model = "m1";
  c.provider = "openai";
  c.summary.goal = "Plan the trip";
  return c;
}

TEST(JournalTurnReads, TurnInputsAnswerWhatTheSingleReadsAnswer) {
  struct Case {
    const char* name;
    std::function<void(TurnFixture&, std::int64_t)> history;  // given the second row's sequence
  };
  const std::vector<Case> cases = {
      {"no summary", [](TurnFixture&, std::int64_t) {}},
      {"a checkpoint",
       [](TurnFixture& fx, std::int64_t two) {
         ASSERT_TRUE(fx.run(fx.journal->save_checkpoint(fx.first.conversation_id, checkpoint_through(two))));
       }},
      {"an older version's summary text",
       [](TurnFixture& fx, std::int64_t) {
         fx.exec("INSERT INTO summaries VALUES('legacy','" + fx.first.conversation_id + "',2,'They planned Hue.','t')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture fx;
    const std::string conversation = fx.first.conversation_id;
    const auto two = fx.append(fx.first.run_id, "assistant", "Day one: Hue.");
    fx.append(fx.first.run_id, "user", "and then?");
    c.history(fx, two);

    auto together = fx.run(fx.journal->turn_inputs(conversation, fx.first.run_id, turn_reads(false)));
    ASSERT_TRUE(together) << together.error().message;
    auto requests = fx.run(fx.journal->run_requests(fx.first.run_id));
    auto skills = fx.run(fx.journal->active_skills(fx.first.run_id));
    auto unresolved = fx.run(fx.journal->unresolved_invocations(conversation));
    auto summary = fx.run(fx.journal->latest_summary(conversation));
    auto stored = fx.run(fx.journal->checkpoint(conversation));
    auto marks = fx.run(fx.journal->history_marks(conversation));
    ASSERT_TRUE(requests && skills && unresolved && summary && stored && marks);

    ASSERT_EQ(together->run_requests.size(), requests->size());
    for (std::size_t i = 0; i < requests->size(); ++i) {
      EXPECT_EQ(together->run_requests[i].sequence, (*requests)[i].sequence);
      EXPECT_EQ(together->run_requests[i].message, (*requests)[i].message);
    }
    EXPECT_EQ(together->skills.to_json(), skills->to_json());
    EXPECT_EQ(together->unresolved.size(), unresolved->size());
    ASSERT_EQ(together->summary.has_value(), summary->has_value());
    if (*summary) {
      EXPECT_EQ(together->summary->sequence, (*summary)->sequence);
      EXPECT_EQ(together->summary->message, (*summary)->message);
    }
    EXPECT_EQ(together->checkpoint, *stored);
    EXPECT_EQ(together->marks.latest_sequence, marks->latest_sequence);
    EXPECT_EQ(together->marks.latest_summary, marks->latest_summary);
  }

  // A run the store does not know is refused, as its inputs alone would be.
  TurnFixture fx;
  EXPECT_FALSE(fx.run(fx.journal->turn_inputs(fx.first.conversation_id, "no-such-run", turn_reads(false))));
}

TEST(JournalTurnReads, PendingInputsNameTheKindsThatWaitAndTheStop) {
  TurnFixture fx;
  const std::string run_id = fx.first.run_id;
  auto none = fx.run(fx.journal->pending_inputs(run_id));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->stop);
  EXPECT_TRUE(none->kinds.empty());

  ASSERT_TRUE(fx.run(fx.journal->queue_input({run_id, "in-1", "steer", json::Value("also Hoi An")})));
  ASSERT_TRUE(fx.run(fx.journal->queue_input({run_id, "in-2", "follow_up", json::Value("and Hanoi")})));
  auto waiting = fx.run(fx.journal->pending_inputs(run_id));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->has("steer") && waiting->has("follow_up"));
  EXPECT_FALSE(waiting->has("model"));

  // A kind once taken no longer waits; a stop shows with what is left.
  ASSERT_TRUE(fx.run(fx.journal->take_queued_inputs(run_id, "steer")));
  ASSERT_TRUE(fx.run(fx.journal->request_stop(run_id)));
  auto stopped = fx.run(fx.journal->pending_inputs(run_id));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stop);
  EXPECT_FALSE(stopped->has("steer"));
  EXPECT_EQ(stopped->stop, *fx.run(fx.journal->stop_requested(run_id)));
}

TEST(JournalTurnReads, ATranscriptPageSaysWhetherItWasTheLast) {
  TurnFixture fx;
  const std::string conversation = fx.first.conversation_id;
  // More rows than one page holds: the first page is not the last, the one after it is.
  for (int i = 0; i < 300; ++i)
    fx.append(fx.first.run_id, i % 2 == 0 ? "assistant" : "user", "row " + std::to_string(i));

  std::int64_t after = 0;
  int pages = 0;
  for (;;) {
    auto page = fx.run(fx.journal->transcript_page(conversation, after, "another-run"));
    ASSERT_TRUE(page) << page.error().message;
    auto plain = fx.run(fx.journal->transcript_after(conversation, after));
    ASSERT_TRUE(plain);
    ASSERT_EQ(page->rows.size(), plain->size());
    if (page->rows.empty()) {
      EXPECT_TRUE(page->last);
      break;
    }
    ++pages;
    // The states are those the page's user rows of other runs need: here the first run's.
    auto states = fx.run(fx.journal->run_states(conversation, ports::runs_to_state(*plain, "another-run")));
    ASSERT_TRUE(states);
    EXPECT_EQ(page->states, *states);
    EXPECT_EQ(page->states.count(fx.first.run_id), 1u);
    after = page->rows.back().sequence;
    auto next = fx.run(fx.journal->transcript_after(conversation, after));
    ASSERT_TRUE(next);
    EXPECT_EQ(page->last, next->empty()) << "page " << pages;
  }
  EXPECT_GE(pages, 2);

  // The planning run's own rows need no state.
  auto own = fx.run(fx.journal->transcript_page(conversation, 0, fx.first.run_id));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->states.empty());
}

std::vector<std::int64_t> sequences_of(const ports::TranscriptPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& row : page.rows) out.push_back(row.sequence);
  return out;
}

// The evidence notes of other runs, which no request sends again, are left out of a planning
// run's pages (tens of kilobytes each in a long conversation); the run's own notes, the runtime's
// other notes and a person quoting the evidence's words stay, and a page that ends on left-out
// rows says it reaches past them.
TEST(JournalTurnReads, ATranscriptPageLeavesOutOtherRunsEvidenceAndReachesPastIt) {
  TurnFixture fx;
  const std::string conversation = fx.first.conversation_id;
  const std::string planning = "planning-run";
  const std::string full = std::string(agent_core::evidence::kFullPrefix) + "[]";
  const std::string change = std::string(agent_core::evidence::kChangePrefix) + "{}";
  // Rows past 4 KiB are found through an index of their own, merged in order with the small ones.
  const std::string large(5000, 'x');
  std::vector<std::int64_t> kept = {1};  // the first run's request
  fx.append(fx.first.run_id, "runtime_state", full);
  kept.push_back(fx.append(fx.first.run_id, "assistant", "An answer."));
  kept.push_back(fx.append(fx.first.run_id, "assistant", "A long answer: " + large));
  fx.append(fx.first.run_id, "runtime_state", full + large);
  kept.push_back(fx.append(fx.first.run_id, "user", full));
  kept.push_back(fx.append(fx.first.run_id, "runtime_state", "Skill reference: notes"));
  kept.push_back(fx.append(planning, "runtime_state", full));
  kept.push_back(fx.append(planning, "runtime_state", change + large));
  kept.push_back(fx.append(fx.first.run_id, "user", large));
  kept.push_back(fx.append(planning, "runtime_state", change));
  fx.append(fx.first.run_id, "runtime_state", change);
  const std::int64_t last = fx.append(fx.first.run_id, "runtime_state", full);

  auto page = fx.run(fx.journal->transcript_page(conversation, 0, planning));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(sequences_of(*page), kept);
  EXPECT_EQ(page->through, last);
  EXPECT_EQ(page->reaches(0), last);
  EXPECT_TRUE(page->last);
  auto after = fx.run(fx.journal->transcript_page(conversation, kept.back(), planning));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->rows.empty());
  EXPECT_TRUE(after->last);
  EXPECT_EQ(after->reaches(kept.back()), last);
  // The plain read of the transcript leaves nothing out.
  auto plain = fx.run(fx.journal->transcript_after(conversation, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), kept.size() + 4);
}

std::vector<std::int64_t> sequences_of(const ports::RequestSourceRead& read) {
  std::vector<std::int64_t> out;
  if (read.page) {
    for (const auto& entry : read.page->entries) out.push_back(entry.sequence);
  }
  return out;
}

// What a read carries beyond what was asked (the request pages after the one asked for, the
// turn's first request page and transcript pages, the marks with the last page) answers what the
// reads it stands for answer one by one.
TEST(JournalTurnReads, WhatIsReadAheadAnswersWhatTheReadsOneByOneAnswer) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> checkpoint_through;
  };
  for (const Case& c : std::vector<Case>{{"no summary", std::nullopt}, {"a checkpoint", 260}}) {
    SCOPED_TRACE(c.name);
    TurnFixture fx;
    const std::string conversation = fx.first.conversation_id;
    // Earlier requests of no run among the run's answers, over more rows than a transcript page.
    for (int i = 0; i < 300; ++i) {
      const bool request = i % 6 == 0;
      fx.append(request ? "" : fx.first.run_id, request ? "user" : "assistant", "row " + std::to_string(i));
    }
    if (c.checkpoint_through) {
      ASSERT_TRUE(fx.run(fx.journal->save_checkpoint(conversation, checkpoint_through(*c.checkpoint_through))));
    }

    auto read = fx.run(fx.journal->request_sources_with_states(conversation, std::nullopt, 4));
    ASSERT_TRUE(read && read->page) << (read ? "" : read.error().message);
    EXPECT_EQ(read->ahead.size(), 7u);
    auto cursor = read->page->next;
    for (const auto& ahead : read->ahead) {
      ASSERT_TRUE(cursor && ahead.page);
      auto one = fx.run(fx.journal->request_sources_with_states(conversation, cursor, 4));
      ASSERT_TRUE(one && one->page);
      EXPECT_EQ(sequences_of(ahead), sequences_of(*one));
      EXPECT_EQ(ahead.page->next, one->page->next);
      EXPECT_EQ(ahead.states, one->states);
      EXPECT_TRUE(ahead.ahead.empty());
      cursor = ahead.page->next;
    }

    struct Reads {
      const char* name;
      bool with_history;
      std::optional<std::int64_t> after;  // of the history read
      std::vector<std::string> states_of;
      std::map<std::string, std::string> settled;  // answered for the runs of the request pages
    };
    for (const auto& r : std::vector<Reads>{{"without the history", false, std::nullopt, {}, {}},
                                            {"with the history", true, std::nullopt, {}, {}},
                                            {"with the history after a kept projection", true, 280,
                                             {fx.first.run_id, "no-such-run", fx.first.run_id},
                                             {{"", "completed"}}}}) {
      SCOPED_TRACE(r.name);
      const bool with_history = r.with_history;
      auto inputs = fx.run(fx.journal->turn_inputs(conversation, fx.first.run_id,
                                                   turn_reads(with_history, r.after, r.states_of, r.settled)));
      ASSERT_TRUE(inputs) << inputs.error().message;
      auto first = fx.run(fx.journal->request_sources_with_states(conversation, std::nullopt, ports::kTurnSourcePage));
      ASSERT_TRUE(first && inputs->sources);
      EXPECT_EQ(sequences_of(*inputs->sources), sequences_of(*first));
      ASSERT_TRUE(first->page);
      auto expected_states = first->states;
      for (const auto& run : ports::runs_of_entries(*first->page)) {
        if (auto known = r.settled.find(run); known != r.settled.end()) expected_states[run] = known->second;
      }
      EXPECT_EQ(inputs->sources->states, expected_states);
      // The turn's read goes as far ahead as the engine asked; a later trip goes further.
      const std::size_t asked_ahead = agent_core::kTurnSourcePages - 1;
      ASSERT_EQ(inputs->sources->ahead.size(), std::min(first->ahead.size(), asked_ahead));
      for (std::size_t i = 0; i < inputs->sources->ahead.size(); ++i) {
        EXPECT_EQ(sequences_of(inputs->sources->ahead[i]), sequences_of(first->ahead[i]));
      }
      if (!with_history) {
        EXPECT_TRUE(inputs->history.empty());
        continue;
      }
      ASSERT_FALSE(inputs->history.empty());
      auto states = fx.run(fx.journal->run_states(conversation, r.states_of));
      ASSERT_TRUE(states);
      EXPECT_EQ(inputs->states, *states);
      std::int64_t after = inputs->summary ? inputs->summary->sequence : 0;
      EXPECT_EQ(after, c.checkpoint_through.value_or(0));
      if (r.after) after = *r.after;
      EXPECT_EQ(inputs->history_after, after);
      for (const auto& page : inputs->history) {
        auto one = fx.run(fx.journal->transcript_page(conversation, after, fx.first.run_id));
        ASSERT_TRUE(one);
        EXPECT_EQ(sequences_of(page), sequences_of(*one));
        EXPECT_EQ(page.states, one->states);
        EXPECT_EQ(page.last, one->last);
        EXPECT_EQ(page.marks.has_value(), page.last);
        if (!page.rows.empty()) after = page.rows.back().sequence;
      }
      const auto& last = inputs->history.back();
      ASSERT_TRUE(last.last && last.marks);
      auto marks = fx.run(fx.journal->history_marks(conversation));
      ASSERT_TRUE(marks);
      EXPECT_EQ(last.marks->latest_sequence, marks->latest_sequence);
      EXPECT_EQ(last.marks->latest_summary, marks->latest_summary);
    }
  }
}

// A run's opening answers what the run, its conversation's unresolved calls and the look at what
// waits answer one by one; a run the store does not know is refused as its load is.
TEST(JournalTurnReads, ARunsOpeningAnswersWhatItsReadsAnswerOneByOne) {
  struct Case {
    const char* name;
    std::function<void(TurnFixture&)> before;
  };
  const std::vector<Case> cases = {
      {"nothing waits", [](TurnFixture&) {}},
      {"an input waits and the stop was asked for",
       [](TurnFixture& fx) {
         ASSERT_TRUE(fx.run(fx.journal->queue_input({fx.first.run_id, "in-1", "steer", json::Value("also Hue")})));
         ASSERT_TRUE(fx.run(fx.journal->request_stop(fx.first.run_id)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture fx;
    c.before(fx);
    auto opening = fx.run(fx.journal->open_run(fx.first.run_id));
    ASSERT_TRUE(opening) << opening.error().message;
    auto run = fx.run(fx.journal->load_run(fx.first.run_id));
    auto unresolved = fx.run(fx.journal->unresolved_invocations(fx.first.conversation_id));
    auto pending = fx.run(fx.journal->pending_inputs(fx.first.run_id));
    ASSERT_TRUE(run && unresolved && pending);
    EXPECT_EQ(opening->run.id, run->id);
    EXPECT_EQ(opening->run.session_id, run->session_id);
    EXPECT_EQ(opening->run.status, run->status);
    EXPECT_EQ(opening->run.input.prompt, run->input.prompt);
    EXPECT_EQ(opening->unresolved.size(), unresolved->size());
    ASSERT_TRUE(opening->pending);
    EXPECT_EQ(opening->pending->stop, pending->stop);
    EXPECT_EQ(opening->pending->kinds, pending->kinds);
  }
  TurnFixture fx;
  EXPECT_FALSE(fx.run(fx.journal->open_run("no-such-run")));
}

}  // namespace
}  // namespace kovra::runtime::journal
