// The life of conversation submissions in the state database: submit with its targets and
// repeats, claim, block, cancel and retry, each with its change event.

#include <gtest/gtest.h>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/submission_params_codecs.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store::submissions {
namespace {

using namespace kovra::runtime::store::testing;

// Three distinct, well-formed UUIDs. Their roles are not fixed: kAttempt also serves as an unknown
// conversation, and kOther as the id of an attempt.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOther = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
constexpr std::string_view kAttempt = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// The arguments are pasted into the JSON as they are. A conversation must bring its own quotes or
// be null, extra must begin with a comma, and a prompt must already be escaped.
json::Value params_of(std::string_view id, std::string conversation = "null", std::string extra = "",
                      std::string prompt = "Hello") {
  auto parsed = json::parse(R"({"conversation_id":)" + conversation + R"(,"prompt":")" + prompt +
                            R"(","permissions":{"version":3,"revision":1,"mode":"supervised","origins":[],)"
                            R"("desktop":false,"mcp_tools":[]},"submission_id":")" +
                            std::string(id) + "\"" + extra + "}");
  // Text that does not parse is a mistake in the test itself, so it throws instead of passing for
  // a refusal by the store.
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return std::move(*parsed);
}

struct Fixture {
  Fixture() : handle(open_state(dir.path() / "state.sqlite")), store(lock_for_test(handle)), db(store.connection()) {}

  // Hands submit both the raw JSON and its decoded form, with a fixed binding. Params that cannot
  // be decoded come back as an error in the same Result, so callers check both kinds of failure
  // alike.
  Result<Receipt> submit_value(const json::Value& raw, const std::optional<Target>& target = std::nullopt) {
    auto params = json::read_value<protocol::ConversationSubmitParams>(raw);
    if (!params) return params.error();
    return submit(db, raw, *params, json::Object{{"identity", nullptr}, {"execution_mode", "desktop"}}, target);
  }
  std::string events() { return text_of(db, "SELECT count(*) FROM runtime_events"); }

  // Members are built in this order, whatever the constructor's list says: the directory, the
  // Store in it, the lock, then the reference into the lock. They are destroyed in reverse, so
  // moving one would leave another pointing at something gone.
  TempDir dir;
  Store handle;
  Store::Locked store;
  sqlite::Database& db;
};

// Folds a receipt or an error into one string to compare: "received", "blocked/device_busy", or
// "code: message" for a failure.
std::string outcome(const Result<Receipt>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return r->status + (r->error ? "/" + *r->error : "");
}

TEST(StateSubmissions, SubmitRecordsOnceAndRefusesWhatItMust) {
  Fixture f;
  auto first = f.submit_value(params_of(kId));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, "received");
  // The message takes the submission's id, so the caller knows it before the answer arrives.
  EXPECT_EQ(first->message_id, kId);
  EXPECT_EQ(text_of(f.db, "SELECT title || '|' || role || '|' || content FROM conversations c JOIN messages m ON "
                          "m.conversation_id=c.id"),
            "Hello|user|Hello");
  // The receipt's revision is the sequence of the event that carries it.
  auto change = latest_change(f.db, kId);
  ASSERT_TRUE(change) << change.error().message;
  EXPECT_EQ(change->at("sequence").as_int64(), first->revision);
  EXPECT_EQ(change->at("data").at("receipt").at("revision").as_int64(), first->revision);
  // No run exists yet, and the event says so with an empty string instead of null.
  EXPECT_EQ(change->at("run_id").as_string(), "");
  EXPECT_FALSE(change->at("data").at("message").as_object().contains("attachments"));

  // The same params again answer the same receipt and write nothing.
  EXPECT_EQ(f.submit_value(params_of(kId))->revision, first->revision);
  // Still one event after two calls: the repeat was answered from the stored submission.
  EXPECT_EQ(f.events(), "1");

  const std::string conversation = "\"" + first->conversation_id + "\"";
  // Exactly at the limit: adding "y" makes 30,001 characters and is refused.
  const std::string wide(30000, 'x');
  std::string wide_multibyte;
  // Each character takes two bytes, so the prompt is 60,000 bytes but 30,000 characters. It is
  // accepted, which a limit counted in bytes would not allow.
  for (int i = 0; i < 30000; ++i) wide_multibyte += "\xc3\xa9";
  // The first row reuses kId with an explicit "run_id":null added. That says nothing new, yet it
  // counts as different content under a used id. kOther can be tried again and again because a
  // refused submission does not use up its id.
  const struct {
    std::string name;
    json::Value params;
    std::string outcome;
  } cases[] = {
      {"member order differs", params_of(kId, "null", R"(,"run_id":null)"),
       "submission_refused: Mã yêu cầu đã dùng cho nội dung khác."},
      {"id not a uuid", params_of("nope"), "submission_refused: Mã yêu cầu không hợp lệ."},
      {"blank prompt", params_of(kOther, "null", "", " \\n\\t "),
       "submission_refused: Yêu cầu phải có nội dung và tối đa 30.000 ký tự."},
      {"too long", params_of(kOther, "null", "", wide + "y"),
       "submission_refused: Yêu cầu phải có nội dung và tối đa 30.000 ký tự."},
      {"unknown conversation", params_of(kOther, "\"" + std::string(kAttempt) + "\""),
       "conversation_gone: conversation_gone"},
      {"unknown project", params_of(kOther, "null", R"(,"project_id":"p1")"), "project_gone: project_gone"},
      {"characters, not bytes", params_of(kOther, conversation, "", wide_multibyte), "received"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(f.submit_value(c.params)), c.outcome) << c.name;
  // The first submission and the multibyte one; the refused rows stored nothing.
  EXPECT_EQ(text_of(f.db, "SELECT count(*) FROM conversation_submissions"), "2");
  // The accepted one joined the existing conversation, and no refusal left an empty conversation
  // behind.
  EXPECT_EQ(text_of(f.db, "SELECT count(*) FROM conversations"), "1");
}

// A submission aimed at the wrong run or at one that is gone is still stored, as 'blocked' with a
// reason, not refused with an error.
TEST(StateSubmissions, TargetsDecideTheStoredRequestAndStatus) {
  Fixture f;
  exec_ok(f.db,
          "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c1','C','t','t'),('c2','D','t','t')");
  // The target is the run the caller found. In the first row the params name no run, yet r1 is
  // stored from the target. In the second r2 lives in c2 while the submission is for c1. In the
  // third a run is named but none was found.
  const struct {
    std::string name;
    std::string conversation;
    std::string extra;
    std::optional<Target> target;
    std::string outcome;
    std::string stored_run;
  } cases[] = {
      {"aimed at its own run", "\"c1\"", "", Target{"r1", "c1"}, "received", "r1"},
      {"run of another conversation", "\"c1\"", R"(,"run_id":"r2")", Target{"r2", "c2"},
       "blocked/run_conversation_mismatch", "r2"},
      {"named run gone", "\"c1\"", R"(,"run_id":"r3")", std::nullopt, "blocked/run_ended_send_again", "r3"},
      {"no run", "\"c2\"", "", std::nullopt, "received", "<null>"},
  };
  // One id for each case, in the same order as the table, since a used id with other content would
  // be refused.
  const std::string_view ids[] = {kId, kOther, kAttempt, "9c5b94b1-35ad-49bb-b118-8e8fc24abf80"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(outcome(f.submit_value(params_of(ids[i], c.conversation, c.extra), c.target)), c.outcome) << c.name;
    EXPECT_EQ(text_of(f.db, "SELECT coalesce(json_extract(request,'$.run_id'),'<null>') FROM conversation_submissions "
                            "WHERE id='" + std::string(ids[i]) + "'"),
              c.stored_run)
        << c.name;
  }
  // Every conversation keeps the binding its first submission stored.
  EXPECT_EQ(text_of(f.db, "SELECT count(*) FROM conversation_bindings"), "2");
}

// Statuses are set directly by SQL between the steps, which puts the submission in states that
// would otherwise need a real run.
TEST(StateSubmissions, ClaimBlockAndCancel) {
  Fixture f;
  ASSERT_TRUE(f.submit_value(params_of(kId)));
  auto claim = prepare(f.db, kId);
  ASSERT_TRUE(claim) << claim.error().message;
  EXPECT_EQ(claim->receipt.status, "preparing");
  // The first attempt has no id of its own and goes by the submission's id.
  EXPECT_EQ(claim->attempt_id, kId);
  EXPECT_EQ(claim->request.at("prompt").as_string(), "Hello");
  EXPECT_EQ(claim->binding.at("execution_mode").as_string(), "desktop");
  const auto events = f.events();
  // A second claim is refused, and the unchanged event count shows that it wrote nothing, so two
  // callers cannot both start the same submission.
  EXPECT_EQ(prepare(f.db, kId).error().code, "submission_settled");
  EXPECT_EQ(f.events(), events);

  exec_ok(f.db, "UPDATE conversation_submissions SET status='running', run_id='r1'");
  // Blocking comes too late once the run has begun: the call succeeds but the status stays
  // 'running' and the reason is dropped. The receipt still carries a newer revision than the claim
  // did.
  auto kept = block(f.db, kId, "late");
  ASSERT_TRUE(kept);
  EXPECT_EQ(outcome(kept), "running");
  EXPECT_GT(kept->revision, claim->receipt.revision);
  EXPECT_EQ(outcome(cancel(f.db, kId)), "submission_refused: Dừng tác vụ đang chạy trước khi hủy yêu cầu.");

  exec_ok(f.db, "UPDATE conversation_submissions SET status='completed'");
  // Cancelling what is already completed is no error; it answers the receipt as it stands, with
  // the revision of the newest event.
  auto done = cancel(f.db, kId);
  EXPECT_EQ(outcome(done), "completed");
  EXPECT_EQ(latest_change(f.db, kId)->at("sequence").as_int64(), done->revision);

  exec_ok(f.db, "UPDATE conversation_submissions SET status='preparing', run_id=NULL");
  EXPECT_EQ(outcome(block(f.db, kId, "device_busy")), "blocked/device_busy");
  // The outcome has no "/device_busy" any more, so cancelling also clears the reason for the
  // block.
  EXPECT_EQ(outcome(cancel(f.db, kId)), "cancelled");
  EXPECT_EQ(outcome(cancel(f.db, kOther)), "submission_not_found: submission_not_found");
  EXPECT_FALSE(latest_change(f.db, kOther));
}

TEST(StateSubmissions, RetryUnderANewAttempt) {
  Fixture f;
  ASSERT_TRUE(f.submit_value(params_of(kId, "null", R"(,"resume_run_id":"old")")));
  const std::string conversation = text_of(f.db, "SELECT conversation_id FROM conversation_submissions");
  exec_ok(f.db, "INSERT INTO runs VALUES('r1','" + conversation + "','q','f','failed','x','y',NULL,'t')");
  // Reads without a WHERE clause, so it is only meaningful while the database holds a single
  // submission.
  const auto stored_resume = [&] {
    return text_of(f.db, "SELECT coalesce(json_extract(request,'$.resume_run_id'),'<null>') FROM "
                         "conversation_submissions");
  };
  EXPECT_EQ(outcome(retry(f.db, kId, "x")), "submission_refused: Mã lần thử không hợp lệ.");
  EXPECT_EQ(outcome(retry(f.db, kId, kAttempt)), "received");  // received may be retried
  // No run has started yet, so the retry has nothing newer to resume and keeps the run named in
  // the original request.
  EXPECT_EQ(stored_resume(), "old");

  exec_ok(f.db, "UPDATE conversation_submissions SET status='blocked', run_id='r1', error='boom'");
  // While the earlier run is active a retry is refused, or two runs could work on the same
  // request.
  exec_ok(f.db, "UPDATE runs SET status='running'");
  EXPECT_EQ(outcome(retry(f.db, kId, kOther)), "previous_run_active: previous_run_active");
  exec_ok(f.db, "UPDATE runs SET status='failed'");
  // The attempt already used by this submission answers its receipt and changes nothing.
  EXPECT_EQ(outcome(retry(f.db, kId, kAttempt)), "blocked/boom");
  EXPECT_EQ(outcome(retry(f.db, kId, kOther)), "received");
  EXPECT_EQ(stored_resume(), "r1");  // a failed run is resumed
  // The claim now carries the id of the latest attempt in place of the submission's own id.
  EXPECT_EQ(prepare(f.db, kId)->attempt_id, kOther);
  // The claim just above left the submission 'preparing', and in that status even a fresh attempt
  // id is refused.
  EXPECT_EQ(outcome(retry(f.db, kId, "9c5b94b1-35ad-49bb-b118-8e8fc24abf80")),
            "submission_refused: Đối chiếu yêu cầu đang xử lý trước khi thử lại.");

  exec_ok(f.db, "UPDATE conversation_submissions SET status='cancelled'");
  exec_ok(f.db, "UPDATE runs SET status='completed'");
  exec_ok(f.db, "UPDATE conversation_submissions SET run_id='r1'");
  EXPECT_EQ(outcome(retry(f.db, kId, "9c5b94b1-35ad-49bb-b118-8e8fc24abf80")), "received");
  EXPECT_EQ(stored_resume(), "<null>");  // a completed run is not
  // An attempt of this submission given for another one.
  ASSERT_TRUE(f.submit_value(params_of("4d3e6c1a-8f3b-4a57-9a7e-5c2d9f1b0e11")));
  // kOther was used for kId above. An attempt id belongs to one submission for good, so giving it
  // for another is an error and not a repeat.
  EXPECT_EQ(outcome(retry(f.db, "4d3e6c1a-8f3b-4a57-9a7e-5c2d9f1b0e11", kOther)),
            "attempt_id_reused: attempt_id_reused");
}

// What a message keeps of the attachments its permissions name: a malformed list attaches
// nothing, places the system cannot name are dropped one by one, and twenty at most.
TEST(StateSubmissions, AttachmentsAreReadLooselyFromThePermissions) {
  const auto ok = [](std::string path, std::string name = "n", std::string kind = "file") {
    return json::Object{{"path", path}, {"name", name}, {"kind", kind}};
  };
  json::Array many;
  for (int i = 0; i < 25; ++i) many.push_back(ok("/f" + std::to_string(i)));
  // The first four each fail for one reason: a relative path, an empty name, an unknown kind, and
  // a NUL inside the path. The explicit length of 4 is needed for the last, as the literal would
  // otherwise end at "/c".
  json::Array mixed{ok("rel"), ok("/a", ""), ok("/b", "n", "link"), ok(std::string("/c\0d", 4)), ok("/kept"),
                    ok("/dir", "d", "directory")};
  // A kind that is a number makes the element unreadable, not merely unsuitable, and that loses
  // the whole list, the good "/a" included.
  json::Array wrong_kind{ok("/a"), json::Object{{"path", "/b"}, {"name", "n"}, {"kind", 3}}};
  const struct {
    std::string name;
    json::Value permissions;
    std::string kept;
  } cases[] = {
      {"no member", json::Object{}, ""},
      {"not a list", json::Object{{"attachments", "x"}}, ""},
      {"not an object", json::Value(nullptr), ""},
      {"each dropped alone", json::Object{{"attachments", mixed}}, "/kept|/dir"},
      {"one element unreadable", json::Object{{"attachments", wrong_kind}}, ""},
      {"twenty kept", json::Object{{"attachments", many}}, "/f0|/f1|/f2|/f3|/f4|/f5|/f6|/f7|/f8|/f9|/f10|/f11|"
                                                           "/f12|/f13|/f14|/f15|/f16|/f17|/f18|/f19"},
  };
  for (const auto& c : cases) {
    std::string kept;
    for (const auto& a : attachments(c.permissions)) kept += (kept.empty() ? "" : "|") + a.path;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// Submit and cancel read the newest change of one submission; among many events that must be an
// index probe, not a scan.
TEST(StateSubmissions, TheNewestChangeIsFoundThroughItsIndex) {
  Fixture f;
  ASSERT_TRUE(f.submit_value(params_of(kId)));
  // SQLite uses an index on an expression only when the query spells out the same expression, so
  // this text has to match the index. The CASE gives NULL for a malformed payload, where
  // json_extract alone would raise an error.
  auto plan = f.db.prepare(
      "EXPLAIN QUERY PLAN SELECT sequence, id, conversation_id, run_id, kind, payload FROM runtime_events "
      "WHERE kind='conversation.submission.changed' AND CASE WHEN json_valid(payload) "
      "THEN json_extract(payload,'$.receipt.submission_id') END=?1 ORDER BY sequence DESC LIMIT 1");
  ASSERT_TRUE(plan) << plan.error().message;
  std::string detail;
  // Column 3 of the plan is its readable detail. The loop ends on the last row or on an error, and
  // an error would leave the text short and fail the check below.
  for (auto row = plan->step(); row && *row; row = plan->step()) detail += std::string(plan->column_text(3)) + ";";
  EXPECT_NE(detail.find("USING INDEX events_submission_change"), std::string::npos) << detail;
  // No temporary B-tree means that the index also supplies the order by sequence, so LIMIT 1 stops
  // at the first entry instead of sorting all matches.
  EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
  // A malformed payload of that kind neither stops the insert nor matches.
  exec_ok(f.db, "INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) "
                "VALUES('bad', 'c', '', 'conversation.submission.changed', '{', '')");
  auto change = latest_change(f.db, kId);
  ASSERT_TRUE(change) << change.error().message;
  // The malformed row is the newest of its kind, so picking by kind and sequence alone would have
  // returned it.
  EXPECT_NE(change->at("id").as_string(), "bad");
}

}  // namespace
}  // namespace kovra::runtime::store::submissions
