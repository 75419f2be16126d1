// Approval questions and answers: a question is a pending row whose gate waits on an answer slot,
// approval.resolve decides the row and hands the answer to that gate, once; and the remembered
// approvals.

#include <chrono>
#include <thread>

#include "kovra/runtime/run_host/remembered_scope.hpp"
#include "kovra/runtime/services/approval_gate.hpp"
#include "kovra/runtime/services/task_approvals.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/tools_common/surface_target.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

using testing::MethodFixture;

// Puts approval questions into the store, answers them through approval.resolve and checks what
// each answer leaves behind: the approval row, the waiting gate's slot, the queued engine input
// and the remembered approvals. A question needs both a pending row and a registered waiter, and
// its run must be active, or the answer is refused as expired. ask builds a question from a whole
// invocation, while ask_with_needs writes the row itself to control the needs. covered then asks
// the run host's own rule whether later needs still call for a question. The list and forget
// methods work on the persistent list in metadata.
agent_types::Invocation call_of(const std::string& id, const std::string& run = "r") {
  agent_types::Invocation invocation;
  invocation.id = id;
  invocation.session_id = "c";
  invocation.run_id = run;
  invocation.response_id = "resp";
  invocation.call_id = "call-" + id;
  invocation.tool.id = "files.read";
  invocation.arguments = json::Object{{"path", "a.txt"}};
  invocation.fingerprint = "fp-" + id;
  return invocation;
}

using services::ApprovalAnswer;

// A question of the call's run whose gate waits; answers its id.
std::string ask(MethodFixture& f, const agent_types::Invocation& invocation,
                std::shared_ptr<services::AnswerSlot> slot = std::make_shared<services::AnswerSlot>()) {
  // Held until the return, so the waiter is registered before anyone else who takes the store lock
  // can see the new row.
  auto guard = lock_for_test(*f.services->store);
  auto id = store::approvals::create(guard.connection(), invocation.run_id, invocation.to_value());
  // error() is read only on failure, hence the conditional in the message.
  EXPECT_TRUE(id) << (id ? "" : id.error().message);
  if (!id) return {};
  // The default slot is made anew for each call, so questions never share one. A test that wants
  // to see the answer passes its own slot and keeps a reference.
  f.services->approval_waiters.add(*id, invocation.run_id, std::move(slot));
  return *id;
}

json::Value answer(const std::string& id, bool approved, std::optional<std::string> remember = std::nullopt) {
  // Without a remember value the key is left out, not sent as null.
  json::Object params{{"approval_id", id}, {"approved", approved}};
  if (remember) params["remember"] = *remember;
  return params;
}

TEST(ApprovalResolve, AnswersReachTheWaitingGateOnce) {
  // The row knows only approved and rejected; how long an approval lasts shows only in the answer
  // handed to the gate.
  struct Case {
    std::string name;
    bool approved;
    std::optional<std::string> remember;
    std::string status;
    ApprovalAnswer answer;
  };
  const std::vector<Case> cases = {
      {"approve", true, std::nullopt, "approved", ApprovalAnswer::approved_once},
      {"approve for the task", true, "task", "approved", ApprovalAnswer::approved_for_task},
      {"approve for good", true, "always", "approved", ApprovalAnswer::approved_always},
      // Remembering does not turn a refusal into anything but a refusal.
      {"decline", false, "always", "rejected", ApprovalAnswer::rejected},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("r", "running");
    // Without this the answer would be refused as expired, even with a pending row and a waiter.
    f.activate("r");
    // Shared with the registered waiter, so the answer can still be read here after the waiter is
    // gone.
    auto slot = std::make_shared<services::AnswerSlot>();
    const std::string id = ask(f, call_of("i1"), slot);
    // ask passes no reason; the text comes from approvals::create.
    EXPECT_EQ(f.rows("SELECT reason||'|'||status FROM approvals"),
              std::vector<std::string>{"Kiểm tra hành động và phạm vi trước khi đồng ý.|pending"});
    EXPECT_EQ(f.call("approval.resolve", answer(id, c.approved, c.remember)), R"({"accepted":true})") << c.name;
    EXPECT_EQ(f.rows("SELECT status FROM approvals"), std::vector<std::string>{c.status}) << c.name;
    EXPECT_EQ(slot->answer(), c.answer) << c.name;
    // The second answer approves in every case, so after a decline it would change the outcome if
    // it got through. Neither the row's decision nor the slot's answer may move.
    EXPECT_EQ(f.call("approval.resolve", answer(id, true)), "approval_expired: approval_expired") << c.name;
    EXPECT_EQ(slot->answer(), c.answer) << c.name;
  }
}

// An engine call's question: the person's answer, the run back to "running" and the answer queued
// for the engine commit in the answer's own transaction, so the engine wakes on one commit; a
// question closed without an answer is still answered "not approved" by its waiting task.
TEST(ApprovalResolve, AnEngineCallsAnswerIsQueuedWithIt) {
  struct Case {
    std::string name;
    std::optional<bool> approved;  // none: the run ends before anyone answers
    // Names the invocation by id and fingerprint, both from call_of("i1"), so the engine can match
    // the answer to its call.
    std::string queued;
  };
  const std::vector<Case> cases = {
      {"approve", true, R"({"invocation":"i1","fingerprint":"fp-i1","approved":true})"},
      {"decline", false, R"({"invocation":"i1","fingerprint":"fp-i1","approved":false})"},
      {"no answer", std::nullopt, R"({"invocation":"i1","fingerprint":"fp-i1","approved":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodFixture f;
    f.add_run("r", "running");
    f.activate("r");
    // Returns once the question is asked, without waiting for an answer; the answer is dealt with
    // by a task of its own.
    auto asked = f.runtime.block_on(services::request_approval(
        f.services, call_of("i1"), json::Object{{"kind", "read"}}, async::CancellationToken()));
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(f.rows("SELECT status FROM runs"), std::vector<std::string>{"waiting_approval"});
    const auto pending = f.rows("SELECT id FROM approvals WHERE status='pending'");
    ASSERT_EQ(pending.size(), 1u);
    if (c.approved) {
      EXPECT_EQ(f.call("approval.resolve", answer(pending[0], *c.approved)), R"({"accepted":true})");
      // Nothing is waited for: the reply came after the one commit that holds all of it.
      EXPECT_EQ(f.rows("SELECT text FROM queued_inputs WHERE kind='approval'"), std::vector<std::string>{c.queued});
    } else {
      // Rejects the run's waiters directly, without approval.resolve, so here the waiting task has
      // to write the result itself.
      f.services->approval_waiters.release_run("r", ApprovalAnswer::rejected);
      // That task works in the background, so this polls for up to 200 times 5 ms, about a second.
      // On a timeout the loop just ends and the check below fails on the empty result.
      for (int i = 0; i < 200 && f.rows("SELECT text FROM queued_inputs").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(f.rows("SELECT text FROM queued_inputs WHERE kind='approval'"), std::vector<std::string>{c.queued});
    }
    // Checked for all three cases: a decline or a missing answer also takes the run out of waiting
    // and leaves no question pending.
    EXPECT_EQ(f.rows("SELECT status FROM runs"), std::vector<std::string>{"running"});
    EXPECT_EQ(f.rows("SELECT count(*) FROM approvals WHERE status='pending'"), std::vector<std::string>{"0"});
  }
}

TEST(ApprovalResolve, NoOneWaitingMeansExpired) {
  struct Case {
    std::string name;
    // Says whether the run is made active. ask registers a waiter in every case, so the first one
    // is refused for the inactive run alone.
    bool registered;
    std::string row_status;
  };
  const std::vector<Case> cases = {
      {"run no longer active", false, "pending"},
      {"withdrawn by a grant change", true, "expired"},
      {"its gate stopped waiting", true, "pending"},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("r", "running");
    if (c.registered) f.activate("r");
    const std::string id = ask(f, call_of("i1"));
    // No WHERE is needed, as the fixture holds a single question. For the pending cases this
    // changes nothing.
    f.exec("UPDATE approvals SET status='" + c.row_status + "'");
    // Chosen by the case's name, so the two strings have to stay equal. Taking the waiter leaves a
    // pending row that no gate would hear about.
    if (c.name == "its gate stopped waiting") (void)f.services->approval_waiters.take(id);
    EXPECT_EQ(f.call("approval.resolve", answer(id, true)), "approval_expired: approval_expired") << c.name;
    // A refused answer leaves the row as it was, also when it was still pending.
    EXPECT_EQ(f.rows("SELECT status FROM approvals"), std::vector<std::string>{c.row_status}) << c.name;
  }
  MethodFixture f;
  // An unknown id gets the same reply as an expired question.
  EXPECT_EQ(f.call("approval.resolve", answer("unknown", true)), "approval_expired: approval_expired");
}

TEST(ApprovalRemembered, ListAndForget) {
  MethodFixture f;
  // The first and third entries have the same target and group and differ only in their label.
  f.exec(R"(INSERT INTO metadata(key,value) VALUES('remembered_approvals','[)"
         R"({"target":{"kind":"app","id":"com.example.notes"},"group":"text","label":"Notes"},)"
         R"({"target":{"kind":"origin","id":"https://example.com"},"group":"navigate","label":"Example"},)"
         R"({"target":{"kind":"app","id":"com.example.notes"},"group":"text","label":"Notes again"}]'))");
  // The reply lifts kind and id out of the target and drops the label, but keeps the stored order
  // and both equal entries.
  EXPECT_EQ(f.call("approval.remembered"),
            R"({"entries":[{"kind":"app","id":"com.example.notes","group":"text"},)"
            R"({"kind":"origin","id":"https://example.com","group":"navigate"},)"
            R"({"kind":"app","id":"com.example.notes","group":"text"}]})");
  // Every stored entry equal to the named one goes; a different group is another entry.
  EXPECT_EQ(
      f.call("approval.forget",
             json::Object{{"entry", json::Object{{"kind", "app"}, {"id", "com.example.notes"}, {"group", "open"}}}}),
      R"({"entries":[{"kind":"app","id":"com.example.notes","group":"text"},)"
      R"({"kind":"origin","id":"https://example.com","group":"navigate"},)"
      R"({"kind":"app","id":"com.example.notes","group":"text"}]})");
  // Two of the three entries match by kind, id and group and go together; the differing label does
  // not save the second.
  EXPECT_EQ(
      f.call("approval.forget",
             json::Object{{"entry", json::Object{{"kind", "app"}, {"id", "com.example.notes"}, {"group", "text"}}}}),
      R"({"entries":[{"kind":"origin","id":"https://example.com","group":"navigate"}]})");
  // An overlong id is an error, whereas an entry that merely matches nothing returns the list
  // unchanged.
  EXPECT_EQ(
      f.call("approval.forget",
             json::Object{{"entry", json::Object{{"kind", "app"}, {"id", std::string(2049, 'a')}, {"group", "text"}}}}),
      "remembered_invalid: Lượt duyệt đã nhớ không hợp lệ.");
  // Without an entry the whole list is cleared, and clearing an empty list again succeeds.
  EXPECT_EQ(f.call("approval.forget"), R"({"entries":[]})");
  EXPECT_EQ(f.call("approval.forget"), R"({"entries":[]})");
  // The metadata row stays, holding an empty array.
  EXPECT_EQ(f.rows("SELECT value FROM metadata WHERE key='remembered_approvals'"), std::vector<std::string>{"[]"});
}

// An interactive call's action description with its needs, as a question of run `run`.
std::string ask_with_needs(MethodFixture& f, const std::string& id, const std::string& needs,
                           const std::string& run = "r") {
  // The values are joined straight into the SQL, so none may contain a single quote, and needs
  // must be JSON text. For id "a1" the action starts with {"id":"i-a1", and needs "null" becomes a
  // JSON null.
  f.exec("INSERT INTO approvals(id,run_id,action,reason,status) VALUES('" + id + "','" + run +
         R"(','{"id":"i-)" + id + R"(","fingerprint":"fp","needs":)" + needs + "}','x','pending')");
  // The slot is not handed back, so tests using this helper look at rows and lists, not at the
  // gate's answer.
  f.services->approval_waiters.add(id, run, std::make_shared<services::AnswerSlot>());
  return id;
}

// This and the next need differ only in their label, to show that the label is no part of what is
// matched. The third has no label at all.
const std::string kNotesText = R"({"target":{"kind":"app","id":"notes"},"group":"text","label":"Notes"})";
const std::string kNotesTextAgain = R"({"target":{"kind":"app","id":"notes"},"group":"text","label":"Again"})";
const std::string kSiteOpen = R"({"target":{"kind":"origin","id":"https://a.example"},"group":"open"})";

// Whether a later batch of the run with `needs` runs without a question, as the run host decides it.
bool covered(MethodFixture& f, const std::string& run, const std::string& needs) {
  const auto parsed = json::parse(needs);
  // Text that is not an array, a need that does not decode and a failing scope all count as not
  // covered.
  if (!parsed || !parsed->is_array()) return false;
  std::vector<tools_common::surface::Need> decoded;
  // Each need is copied, so a label can be added without touching the parsed value.
  for (auto need : parsed->as_array()) {
    // A batch's needs always carry their labels; the approvals above were asked without some.
    if (need.is_object() && !need.as_object().contains("label")) need.as_object()["label"] = "";
    auto read = tools_common::surface::decode_need(need);
    if (!read) return false;
    decoded.push_back(std::move(*read));
  }
  auto guard = lock_for_test(*f.services->store);
  // The feed drops whatever events the scope check sends.
  store::EventFeed feed([](std::span<const json::Object>) {});
  // Looks at the persistent list and at this run's task list together, within conversation "c".
  auto scope = run_host::remembered_scope(guard, feed, f.services->task_approvals, "c", run, std::move(decoded));
  return scope && scope->covered;
}

TEST(ApprovalResolve, RemembersTheCallsNeeds) {
  struct Case {
    std::string name;
    std::string needs;
    std::string remember;
    // An empty string here means that no metadata row exists, not that an empty list is stored.
    std::string stored;   // the persistent list afterwards
    bool covered_here;    // a later call with the same needs in the run
    bool covered_elsewhere;
  };
  // Three needs that end up as two entries: both "notes" needs share target and group, so the
  // first label "Notes" is kept, and the site without a label is stored with an empty one.
  const std::string both = "[" + kNotesText + "," + kNotesTextAgain + "," + kSiteOpen + "]";
  const std::string kept =
      R"([{"target":{"kind":"app","id":"notes"},"group":"text","label":"Notes"},)"
      R"({"target":{"kind":"origin","id":"https://a.example"},"group":"open","label":""}])";
  const std::vector<Case> cases = {
      {"for good, one entry per target and group, first label", both, "always", kept, true, true},
      {"for the task only", both, "task", "", true, false},
      {"a need without a target remembers nothing", "[" + kNotesText + R"(,{"target":null,"group":"open"}])",
       "always", "", false, false},
      {"no readable needs", "null", "always", "", false, false},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("r", "running");
    f.activate("r");
    // A second active run tells the two scopes apart: what is remembered for good covers it, what
    // is remembered for the task of "r" does not.
    f.add_run("r2", "running");
    f.activate("r2");
    const std::string id = ask_with_needs(f, "a1", c.needs);
    EXPECT_EQ(f.call("approval.resolve", answer(id, true, c.remember)), R"({"accepted":true})") << c.name;
    // The approval itself stands in every case, even when nothing could be remembered from the
    // needs. One need without a target is enough to drop the others too.
    EXPECT_EQ(f.rows("SELECT status FROM approvals"), std::vector<std::string>{"approved"}) << c.name;
    const auto stored = f.rows("SELECT value FROM metadata WHERE key='remembered_approvals'");
    EXPECT_EQ(stored.empty() ? "" : stored.front(), c.stored) << c.name;
    // Reversed order and the other label, so a match can rest only on target and group.
    const std::string later = "[" + kSiteOpen + "," + kNotesTextAgain + "]";
    EXPECT_EQ(covered(f, "r", later), c.covered_here) << c.name;
    EXPECT_EQ(covered(f, "r2", later), c.covered_elsewhere) << c.name;
    // A call with no needs is never covered, whatever is remembered.
    EXPECT_FALSE(covered(f, "r", "[]")) << c.name;
  }
}

TEST(ApprovalResolve, FullListRefusesAndLeavesTheQuestionOpen) {
  MethodFixture f;
  f.add_run("r", "running");
  f.activate("r");
  // Entries app0 to app498, none equal to the needs asked for later, so each of those counts as
  // new.
  std::string list = "[";
  for (int i = 0; i < 499; ++i) {
    list += std::string(i ? "," : "") + R"({"target":{"kind":"app","id":"app)" + std::to_string(i) +
            R"("},"group":"text","label":""})";
  }
  list += "]";
  f.exec("INSERT INTO metadata(key,value) VALUES('remembered_approvals','" + list + "')");
  // One new need fits (500 entries), two do not.
  const std::string id = ask_with_needs(f, "a1", "[" + kNotesText + "," + kSiteOpen + "]");
  // 499+2 would be 501, over the limit of 500. The list is not filled with the one that would
  // still fit: both are refused together with the answer.
  EXPECT_EQ(f.call("approval.resolve", answer(id, true, "always")),
            "approvals_remembered_full: approvals_remembered_full");
  EXPECT_EQ(f.rows("SELECT status FROM approvals"), std::vector<std::string>{"pending"});
  EXPECT_EQ(f.rows("SELECT json_array_length(value) FROM metadata WHERE key='remembered_approvals'"),
            std::vector<std::string>{"499"});
  // The refusal left the waiter in place too, so the same question can still be approved once,
  // which adds nothing to the list.
  EXPECT_EQ(f.call("approval.resolve", answer(id, true)), R"({"accepted":true})");
  const std::string one = ask_with_needs(f, "a2", "[" + kNotesText + "]");
  // 499+1 reaches the limit exactly, and that is still accepted.
  EXPECT_EQ(f.call("approval.resolve", answer(one, true, "always")), R"({"accepted":true})");
  EXPECT_EQ(f.rows("SELECT json_array_length(value) FROM metadata WHERE key='remembered_approvals'"),
            std::vector<std::string>{"500"});
}

TEST(ApprovalResolve, AnAnswerThatFailsRemembersNothingAndKeepsTheGateWaiting) {
  MethodFixture f;
  f.add_run("r", "running");
  f.activate("r");
  const std::string id = ask_with_needs(f, "a1", "[" + kNotesText + "]");
  // The answer cannot be stored: the question stays open, its gate waits and nothing is remembered.
  f.exec("CREATE TRIGGER refuse_answer BEFORE UPDATE ON approvals BEGIN SELECT RAISE(ABORT,'answer refused'); END");
  // Only the missing acceptance is checked, not the error's wording. The trigger aborts every
  // update of an approval, so the decision cannot be written.
  EXPECT_NE(f.call("approval.resolve", answer(id, true, "always")), R"({"accepted":true})");
  EXPECT_EQ(f.rows("SELECT status FROM approvals"), std::vector<std::string>{"pending"});
  // Not even an empty list is left, since the remembered entry and the decision stand or fall
  // together.
  EXPECT_TRUE(f.rows("SELECT value FROM metadata WHERE key='remembered_approvals'").empty());
  EXPECT_TRUE(f.services->approval_waiters.contains(id));
  f.exec("DROP TRIGGER refuse_answer");
  // The same question now goes through, which shows that the failed attempt used up neither the
  // row nor its waiter.
  EXPECT_EQ(f.call("approval.resolve", answer(id, true, "always")), R"({"accepted":true})");
  EXPECT_EQ(f.rows("SELECT json_array_length(value) FROM metadata WHERE key='remembered_approvals'"),
            std::vector<std::string>{"1"});
}

TEST(ApprovalResolve, TaskListsGoWithTheirRuns) {
  MethodFixture f;
  f.add_run("r", "running");
  f.add_run("r2", "running");
  f.activate("r");
  f.activate("r2");
  const std::string needs = "[" + kNotesText + "]";
  // ask_with_needs runs first, as an argument, so the question exists before it is answered.
  EXPECT_EQ(f.call("approval.resolve", answer(ask_with_needs(f, "a1", needs, "r"), true, "task")),
            R"({"accepted":true})");
  EXPECT_TRUE(covered(f, "r", needs));
  {
    // Ends run "r" by removing it from the active runs under their lock. The braces release that
    // lock before the next call.
    std::lock_guard held(f.services->run_control.active_runs.lock);
    f.services->run_control.active_runs.runs.erase("r");
  }
  EXPECT_EQ(f.call("approval.resolve", answer(ask_with_needs(f, "a2", "[" + kSiteOpen + "]", "r2"), true, "task")),
            R"({"accepted":true})");
  // The same needs were covered before the run was removed. This is checked only after another
  // task approval has been stored for "r2".
  EXPECT_FALSE(covered(f, "r", needs));
  // Dropping the list of "r" must leave the one of a run that is still active.
  EXPECT_TRUE(covered(f, "r2", "[" + kSiteOpen + "]"));
}

}  // namespace
}  // namespace kovra::runtime::transport
