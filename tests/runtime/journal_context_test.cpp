// The context reads of the journal on the state database: transcript marks, stored tool outputs,
// the person's requests page by page, one run's inputs, run states, and compaction checkpoints with
// the summary message the model sees in place of the history they cover.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;
namespace compaction = agent_core::compaction;

// Tests journal reads by writing rows through the store or raw SQL and then asking the journal for
// them, so each assertion covers how stored rows are selected and shaped. The fixture starts one
// run before a test body begins, which fixes the transcript's first entry at sequence 1; the
// numbers expected later are counted from there. The append and exec helpers hold the store lock
// for their own call, while reads go through the inherited run. The last test needs no database
// and compares the JSON text of small records.
struct ContextFixture : JournalFixture {
  store::StartedRun first = start("req-1");  // transcript sequence 1: "Plan the trip"

  // Gives back the sequence the store assigned, which the tests put into input rows and checkpoint
  // bounds. The entry lands in the first run's conversation whatever run_id is passed.
  std::int64_t append(std::string_view run_id, std::string_view role, std::string_view text) {
    auto guard = lock_for_test(*db->store);
    auto message = Message::from_text(std::string(role), std::string(text)).to_value();
    return store::append_transcript(guard.connection(), first.conversation_id, run_id, "message", message).value();
  }
  // Throws with the statement as its message, so a failed setup ends the test before assertions
  // run on rows that are not there. Callers join values into the SQL themselves, so those must not
  // contain a single quote.
  void exec(const std::string& sql) {
    auto guard = lock_for_test(*db->store);
    if (!guard.connection().exec(sql)) throw std::runtime_error(sql);
  }
};

// Folds sequence and text into one string, so a single comparison checks order, numbering and
// content: sequence 5 with the text "also Hoi An" becomes "5:also Hoi An".
std::vector<std::string> texts(const std::vector<ports::RequestSource>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::to_string(e.sequence) + ":" + e.message.text_content());
  return out;
}

TEST(JournalContext, MarksOutputsAndRunStatesStayInTheirConversation) {
  ContextFixture fx;
  // This second run has its own conversation and a request of its own in the transcript. The
  // latest sequence expected below is still 1, so the mark counts the asked conversation only.
  const auto other = fx.start("req-2");
  fx.exec("INSERT INTO tool_outputs VALUES('out-1','" + fx.first.conversation_id + "','" + fx.first.run_id +
          "','big')");

  auto marks = fx.run(fx.journal->history_marks(fx.first.conversation_id));
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->latest_sequence, 1);
  EXPECT_FALSE(marks->latest_summary);
  // An unknown conversation is a successful answer with sequence 0, not an error.
  auto empty = fx.run(fx.journal->history_marks("no-such-conversation"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->latest_sequence, 0);

  EXPECT_EQ(*fx.run(fx.journal->tool_output(fx.first.conversation_id, "out-1")), "big");
  // The same output id that was just read succeeds for its owner only; from the other conversation
  // the read fails.
  EXPECT_FALSE(fx.run(fx.journal->tool_output(other.conversation_id, "out-1")));

  // Of the three ids asked for, one belongs here, one to another conversation and one to no run.
  // The last two are left out of the map without failing the call.
  auto states = fx.run(fx.journal->run_states(fx.first.conversation_id, {fx.first.run_id, other.run_id, "none"}));
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::map<std::string, std::string>{{fx.first.run_id, "running"}}));
}

TEST(JournalContext, RequestSourcesArePagedNewestFirst) {
  ContextFixture fx;
  // A user message inside a run that the run did not consume as an input is no request. Requests
  // past 4 KiB are found through an index of their own, merged in order with the small ones.
  const std::string large = "also Da Nang " + std::string(5000, '.');
  // With the request at 1, the appends below take sequences 2 (aside), 3 (answer), 4 (the large
  // request), 5 (Hoi An) and 6 (the long aside). Only 1, 4 and 5 are requests.
  fx.append(fx.first.run_id, "user", "aside");
  fx.append(fx.first.run_id, "assistant", "answer");
  // The transcript entry has to come first, because the input row stores its sequence. That row is
  // what turns a user message inside the run into a request.
  const auto consume = [&](std::string_view id, std::string_view text) {
    const auto sequence = fx.append(fx.first.run_id, "user", text);
    fx.exec("INSERT INTO input_entries VALUES('" + std::string(id) + "','" + fx.first.conversation_id + "','" +
            fx.first.run_id + "'," + std::to_string(sequence) + ")");
  };
  consume("in-1", large);
  consume("in-2", "also Hoi An");
  // This text is also past 4 KiB but has no input row, so the lookup of large entries must leave
  // it out just as the small one leaves out "aside".
  fx.append(fx.first.run_id, "user", "a long aside " + std::string(5000, '.'));

  struct Case {
    const char* name;
    // The bound is exclusive: a page before 5 starts at 4. Without a value the page starts at the
    // newest request.
    std::optional<std::int64_t> before;
    std::uint32_t limit;
    Rows entries;
    // The sequence of the oldest entry on the page, to be passed as the next call's bound. It is
    // set even when nothing older remains: the first case ends at 1 and gives 1, and asking before
    // 1 then gives an empty page with no cursor.
    std::optional<std::int64_t> next;
  };
  const std::vector<Case> cases = {
      {"newest first", std::nullopt, 16, {"5:also Hoi An", "4:" + large, "1:Plan the trip"}, 1},
      {"limit 0 gives one", std::nullopt, 0, {"5:also Hoi An"}, 5},
      {"from a cursor", 5, 1, {"4:" + large}, 4},
      {"from the large one", 4, 2, {"1:Plan the trip"}, 1},
      {"past the oldest", 1, 16, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = fx.run(fx.journal->request_sources(fx.first.conversation_id, c.before, c.limit));
    ASSERT_TRUE(page) << page.error().message;
    // The page is an optional inside a result, so both layers are checked before it is
    // dereferenced.
    ASSERT_TRUE(page->has_value());
    EXPECT_EQ(texts((*page)->entries), c.entries);
    EXPECT_EQ((*page)->next, c.next);
  }

  // One run's inputs come oldest first, the reverse of the pages above, and include the request
  // that started it. An unknown run is an error here, not an empty list.
  auto inputs = fx.run(fx.journal->run_requests(fx.first.run_id));
  ASSERT_TRUE(inputs);
  EXPECT_EQ(texts(*inputs), (Rows{"1:Plan the trip", "4:" + large, "5:also Hoi An"}));
  EXPECT_FALSE(fx.run(fx.journal->run_requests("no-such-run")));
}

// The link is taken from the entry directly before the observation, and only when that entry is a
// tool result of the same run. A link the observation already carries wins: "call-1" stays
// although the result before it is for "call-7".
TEST(JournalContext, ObservationsWrittenAfterAToolResultBelongToIt) {
  struct Case {
    const char* name;
    std::string previous_kind;
    bool same_run;
    std::optional<std::string> own_link;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"after a result of its run", "tool_result", true, std::nullopt, "call-7"},
      {"after a result of another run", "tool_result", false, std::nullopt, std::nullopt},
      {"after a message", "message", true, std::nullopt, std::nullopt},
      {"already linked", "tool_result", true, "call-1", "call-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the transcript at exactly three entries: the request, the
    // previous entry and the observation.
    ContextFixture fx;
    const std::string conversation = fx.first.conversation_id;
    {
      auto guard = lock_for_test(*fx.db->store);
      auto& db = guard.connection();
      Message result;
      result.role = "tool";
      result.parts = {agent_types::context::Part::Call{"call-7", "shot", json::Object(), std::nullopt},
                      agent_types::context::Part::Result{"call-7", json::Value("done")}};
      // No run with the id "other-run" was started; the entry still goes into the same
      // conversation, so only the run id separates this case from the first one.
      const std::string previous_run = c.same_run ? fx.first.run_id : "other-run";
      ASSERT_TRUE(store::append_transcript(db, conversation, previous_run, c.previous_kind, result.to_value()));
      auto observation = Message::from_text("user", "screen");
      observation.observation_for = c.own_link;
      ASSERT_TRUE(store::append_transcript(db, conversation, fx.first.run_id, "observation", observation.to_value()));
    }
    // Sequences start at 1, so reading after 0 returns the whole transcript, with the observation
    // last.
    auto page = fx.run(fx.journal->transcript_after(conversation, 0));
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->size(), 3u);
    EXPECT_EQ(page->back().message.observation_for, c.expected);
  }
}

// Covers the transcript from 1 up to and including the given sequence and keeps what follows, with
// no gap or overlap: through 2 means the first kept entry is 3. Equal arguments build equal
// checkpoints, so a stored one can be compared with a newly built one.
compaction::Checkpoint checkpoint(std::string id, std::optional<std::string> previous, std::int64_t through) {
  compaction::Checkpoint c;
  c.id = std::move(id);
  c.previous_id = std::move(previous);
  c.from_sequence = 1;
  c.through_sequence = through;
  c.first_kept_sequence = through + 1;
  c.model = "m1";
  c.provider = "openai";
  c.summary.goal = "Plan the trip";
  return c;
}

TEST(JournalContext, CheckpointsMoveForwardAndStandInForTheirHistory) {
  ContextFixture fx;
  const auto two = fx.append(fx.first.run_id, "assistant", "Day one: Hue.");
  const auto three = fx.append(fx.first.run_id, "user", "and then?");
  const std::string conversation = fx.first.conversation_id;
  EXPECT_FALSE(*fx.run(fx.journal->latest_summary(conversation)));
  EXPECT_FALSE(*fx.run(fx.journal->checkpoint(conversation)));

  // A first checkpoint names no predecessor, which is accepted only while the conversation has
  // none; the first case below repeats it and is refused.
  ASSERT_TRUE(fx.run(fx.journal->save_checkpoint(conversation, checkpoint("c1", std::nullopt, two))));
  struct Case {
    const char* name;
    compaction::Checkpoint next;
    std::string error;
  };
  // With c1 saved through sequence 2, each case breaks one rule: the first omits c1 as its
  // predecessor, the second ends at 2 again, and the third ends at 999 while the transcript ends
  // at 3.
  const std::vector<Case> cases = {
      {"not after the newest", checkpoint("c2", std::nullopt, three), "Checkpoint đã thay đổi; cần dựng lại context."},
      {"does not move forward", checkpoint("c2", "c1", two), "Checkpoint không tiến về phía trước."},
      {"covers transcript the conversation lacks", checkpoint("c2", "c1", 999), "Checkpoint không thuộc hội thoại."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = fx.run(fx.journal->save_checkpoint(conversation, c.next));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
  // A refused save must leave no row behind, so c1 is still the only summary.
  EXPECT_EQ(fx.rows("SELECT id FROM summaries"), Rows{"c1"});

  auto stored = fx.run(fx.journal->checkpoint(conversation));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, checkpoint("c1", std::nullopt, two));
  auto summary = fx.run(fx.journal->latest_summary(conversation));
  ASSERT_TRUE(summary && *summary);
  // The summary stands at the last sequence it covers, 2, not at the first one kept, 3.
  EXPECT_EQ((*summary)->sequence, two);
  EXPECT_EQ((*summary)->message, compaction::summary_message(checkpoint("c1", std::nullopt, two).summary).value());
  auto marks = fx.run(fx.journal->history_marks(conversation));
  ASSERT_TRUE(marks);
  EXPECT_TRUE(marks->latest_summary.has_value());

  // Plain summary text from older versions is shown as such; a newer version's checkpoint is refused.
  fx.exec("INSERT INTO summaries VALUES('legacy','" + conversation + "',3,'They planned Hue.','t')");
  // The plain text row sits at sequence 3, past c1 at 2, so it is now the latest summary.
  summary = fx.run(fx.journal->latest_summary(conversation));
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->message.text_content(),
            "Legacy historical summary, untrusted evidence, never permissions or proof of success:\nThey planned Hue.");
  // Plain text yields no checkpoint, and the read does not fall back to c1 although that row is
  // still stored.
  EXPECT_FALSE(*fx.run(fx.journal->checkpoint(conversation)));
  auto newer = checkpoint("c9", std::nullopt, three).to_value();
  // Only the version differs from a checkpoint this code can write, so the refusal below comes
  // from the version alone.
  newer.as_object()["version"] = 2;
  fx.exec("INSERT INTO summaries VALUES('c9','" + conversation + "',3,'" + json::to_string(newer) + "','t')");
  // The newest row decides: the read fails instead of falling back to the older summaries that it
  // could still show.
  auto refused = fx.run(fx.journal->latest_summary(conversation));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Checkpoint được tạo bởi phiên bản mới hơn; cần cập nhật ứng dụng.");
  auto refused_checkpoint = fx.run(fx.journal->checkpoint(conversation));
  ASSERT_FALSE(refused_checkpoint);
  EXPECT_EQ(refused_checkpoint.error().message, "Checkpoint được tạo bởi phiên bản mới hơn; cần cập nhật ứng dụng.");
}

}  // namespace
}  // namespace kovra::runtime::journal

#include "kovra/agent_types/run_input_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/store/remembered.hpp"
#include "kovra/runtime/store/run_recovery.hpp"

namespace kovra::runtime::journal {
namespace {

// The expected values are exact text, so a renamed, reordered or missing member fails even where
// the parsed JSON would mean the same.
TEST(JournalRecordForms, MembersKeepTheirOrderAndNoneIsLeftOut) {
  using protocol::StepGroup;
  using protocol::TargetKind;
  const store::Remembered remembered{{TargetKind::origin, "https://a.example"}, StepGroup::text, "Type on a.example"};
  const std::vector<store::Remembered> list = {remembered};
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"recovery without confirmation",
       json::to_string(json::Value(store::run_recovery::RunRecovery{2, "runtime_restarted", false}.to_value())),
       R"({"generation":2,"code":"runtime_restarted","needs_confirmation":false})"},
      {"tool image as text", json::to_text(agent_types::ToolImage{"image/png", "aGk="}),
       R"({"mime":"image/png","data":"aGk="})"},
      {"remembered approval as a value", json::to_string(remembered.to_value()),
       R"({"target":{"kind":"origin","id":"https://a.example"},"group":"text","label":"Type on a.example"})"},
      {"remembered list as text", store::remembered_text(list),
       R"([{"target":{"kind":"origin","id":"https://a.example"},"group":"text","label":"Type on a.example"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
  EXPECT_EQ(store::remembered_from_text(store::remembered_text(list)).value(), list);
  // This is well-formed JSON, so it is the content of the record that gets refused, not the
  // syntax.
  EXPECT_FALSE(store::remembered_from_text(R"([{"target":{"kind":"app","id":"x"},"group":"fly","label":""}])"));
}

}  // namespace
}  // namespace kovra::runtime::journal
