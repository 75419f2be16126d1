// The host's remote bookkeeping in the state database: receipts settle once, the first switch-on
// seeds the outbox, the run checks follow the stored grant and scope, and outbox pages stay within
// their bounds with every event a fresh snapshot.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_snapshot.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/remote_configuration.hpp"
#include "kovra/runtime/store/remote_outbox.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/base/uuid.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store::remote {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// Unwraps the parse result without checking it, so the text passed in must be well-formed JSON;
// unreadable input is tested by other means, such as binding the raw text into a row.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Folds both outcomes into one string, so a table can hold a reply or "error: <message>" in the
// same column. The comparison is on serialised text, which means the order of the object's members
// is checked too.
std::string compact(const Result<json::Value>& value) {
  return value ? json::to_string(*value) : "error: " + value.error().message;
}

// The members depend on their declaration order: the directory exists before the database opens in
// it, and the lock is taken before its connection is borrowed. Destruction runs backwards, so the
// lock goes before the store and the store before the directory. The lock is held for the whole
// test, and db is only a reference into it.
struct RemoteStore : ::testing::Test {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  Store::Locked store = lock_for_test(handle);
  sqlite::Database& db = store.connection();

  // The title is "T " plus the id, which later expectations rely on. The creation time is fixed
  // and only updated_at varies, since that is what the seeding order is tested with. Ids are
  // pasted into the SQL, so they must not contain a quote.
  void conversation(std::string_view id, std::string_view updated_at = "2026-01-01T00:00:00+00:00") {
    exec_ok(db, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES('" + std::string(id) + "','T " +
                    std::string(id) + "','2026-01-01T00:00:00+00:00','" + std::string(updated_at) + "')");
  }
  // The request becomes the run's client_request_id, the value by which a command id finds its
  // run. Left empty, it turns into "req-" plus the run id, as with "req-r-local" for run
  // "r-local", which matches no receipt and so stands for a run started on this device.
  void run(std::string_view id, std::string_view conversation_id, std::string_view request = "") {
    const std::string req = request.empty() ? "req-" + std::string(id) : std::string(request);
    exec_ok(db, "INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, "
                "created_at) VALUES('" + std::string(id) + "','" + std::string(conversation_id) + "','" + req +
                    "','f','completed','p','m','t')");
  }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed page
  // is recorded as a test failure and comes back as an empty array; callers that index into the
  // page must assert its size first.
  json::Array page_after(std::int64_t after) {
    auto page = outbox_page(db, after);
    if (!page) {
      ADD_FAILURE() << "page after " << after << ": " << page.error().message;
      return {};
    }
    return std::move(*page);
  }
  // A failed assertion here leaves only this helper; the calling test goes on with the previous
  // configuration still stored.
  void switch_on(std::string_view configuration = "{}") {
    const json::Value params = json::Object{{"enabled", true}, {"configuration", parsed(configuration)}};
    ASSERT_TRUE(configure(store, params));
  }
};

// ---- receipts

TEST_F(RemoteStore, ReceiptsSettleOnceAndAreAnsweredAsStored) {
  ASSERT_TRUE(insert_receipt(db, "c1", "fp"));
  EXPECT_FALSE(insert_receipt(db, "c1", "fp"));  // one receipt per id
  // The first value() unwraps the Result, the second the optional inside it: a lookup can fail,
  // find nothing, or find a receipt.
  EXPECT_EQ(compact(lookup_receipt(db, "c1", "fp").value().value()),
            R"({"command_id":"c1","status":"accepted","result":null,"error":null})");
  // Fingerprints are compared exactly, case included. The same id with another fingerprint is an
  // error, not a missing receipt, so a reused command id cannot pick up the answer to a different
  // command.
  auto conflict = lookup_receipt(db, "c1", "fP");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, "remote_command_conflict");
  // An id never seen is a successful lookup with an empty optional, which lets a caller tell a new
  // command from a conflict.
  EXPECT_FALSE(lookup_receipt(db, "unknown", "fp").value().has_value());

  // The members are deliberately out of alphabetical order: "b" before "a" must survive both in
  // the reply and in the stored text.
  const json::Value result = parsed(R"({"b":1,"a":[true]})");
  // Each case pairs the receipt's state beforehand with one step and checks both the reply and the
  // row left behind. The two can differ: for r7 an error on an unknown id is answered as rejected,
  // yet no row is written.
  const struct {
    const char* name;
    std::string id;
    std::string status;  // the receipt before, "" for none
    std::string step;    // result, error, uncertain
    std::string answer;  // the reply, or "error: <code>"
    std::string stored;  // status|result|error afterwards, "" for no row
  } cases[] = {
      {"accepted gets its result", "r1", "accepted", "result",
       R"({"command_id":"r1","status":"applied","result":{"b":1,"a":[true]},"error":null})",
       R"(applied|{"b":1,"a":[true]}|<null>)"},
      {"accepted gets an error", "r2", "accepted", "error",
       R"({"command_id":"r2","status":"rejected","result":null,"error":"remote_grant_changed"})",
       "rejected|<null>|remote_grant_changed"},
      {"uncertain is settled", "r3", "uncertain", "result",
       R"({"command_id":"r3","status":"applied","result":{"b":1,"a":[true]},"error":null})",
       R"(applied|{"b":1,"a":[true]}|<null>)"},
      {"applied stays applied", "r4", "applied", "error",
       R"({"command_id":"r4","status":"applied","result":{"x":1},"error":null})", R"(applied|{"x":1}|<null>)"},
      {"rejected stays rejected", "r5", "rejected", "result",
       R"({"command_id":"r5","status":"rejected","result":null,"error":"remote_old"})", "rejected|<null>|remote_old"},
      {"unknown id with a result", "r6", "", "result", "error: remote_command_unavailable", ""},
      {"unknown id with an error", "r7", "", "error",
       R"({"command_id":"r7","status":"rejected","result":null,"error":"remote_grant_changed"})", ""},
      {"accepted becomes uncertain", "r8", "accepted", "uncertain",
       R"({"command_id":"r8","status":"uncertain","result":null,"error":"remote_outcome_requires_reconciliation"})",
       "uncertain|<null>|remote_outcome_requires_reconciliation"},
      {"applied is not made uncertain", "r9", "applied", "uncertain",
       R"({"command_id":"r9","status":"applied","result":{"x":1},"error":null})", R"(applied|{"x":1}|<null>)"},
      {"uncertain for an unknown id", "r10", "", "uncertain", "error: remote_command_unavailable", ""},
  };
  for (const auto& c : cases) {
    // The row is written directly rather than through insert_receipt, so a case can begin in any
    // state. Applied rows start with {"x":1} and rejected ones with "remote_old", values no step
    // supplies, so an overwrite of a settled receipt would show up in the comparison.
    if (!c.status.empty()) {
      const bool applied = c.status == "applied";
      exec_ok(db, "INSERT INTO remote_receipts(id, fingerprint, status, result, error, created_at) VALUES('" + c.id +
                      "','fp','" + c.status + "'," + (applied ? "'{\"x\":1}'" : "NULL") + "," +
                      (c.status == "rejected" ? "'remote_old'" : "NULL") + ",'t')");
    }
    Result<json::Value> answer = Error::coded("unset");
    if (c.step == "uncertain") {
      answer = mark_uncertain(db, c.id);
    } else if (c.step == "result") {
      // A result may settle accepted and uncertain receipts. On a settled one it is dropped, and
      // the reply repeats what was stored: r5 stays rejected with "remote_old".
      answer = finish_receipt(db, c.id, Outcome(result));
    } else {
      answer = finish_receipt(db, c.id, Outcome(Error::coded("remote_grant_changed")));
    }
    EXPECT_EQ(compact(answer), c.answer) << c.name;
    // The three columns arrive as one string joined by "|", with SQL NULL shown as <null>; that is
    // the form of the stored column in the table above.
    const Rows stored = rows_of(db, "SELECT status, result, error FROM remote_receipts WHERE id='" + c.id + "'");
    EXPECT_EQ(stored, c.stored.empty() ? Rows{} : Rows{c.stored}) << c.name;
  }

  // The stored result is cut-off JSON. Looking it up still succeeds and keeps the status
  // "applied", with null in place of the result, so a damaged value does not make a finished
  // command look unknown.
  exec_ok(
      db,
      "INSERT INTO remote_receipts(id, fingerprint, status, result, created_at) VALUES('bad','fp','applied','{x','t')");
  EXPECT_EQ(compact(lookup_receipt(db, "bad", "fp").value().value()),
            R"({"command_id":"bad","status":"applied","result":null,"error":null})");
}

// A code passes unchanged if it is "remote_" followed by lowercase letters or underscores, at most
// 80 of them; nothing after the prefix is accepted too. A capital, a digit, a space or an 81st
// character turns the whole text into "remote_command_failed". Messages written for people, such
// as the last case, are therefore never sent on in a receipt.
TEST(RemoteReceiptCodes, OnlyRemoteCodesReachAReceipt) {
  const struct {
    std::string text;
    std::string code;
  } cases[] = {
      {"remote_grant_changed", "remote_grant_changed"},
      {"remote_", "remote_"},
      {"remote", "remote_command_failed"},
      {"remote_Grant", "remote_command_failed"},
      {"remote_grant2", "remote_command_failed"},
      {"remote_grant changed", "remote_command_failed"},
      {"device_busy", "remote_command_failed"},
      {"remote_" + std::string(80, 'a'), "remote_" + std::string(80, 'a')},
      {"remote_" + std::string(81, 'a'), "remote_command_failed"},
      {"Tên hội thoại không hợp lệ.", "remote_command_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_error_code(c.text), c.code) << c.text;
}

// The rows are added from the lowest priority to the highest where it matters: the id "cmd" first
// names nothing, then a run, then a submission as well. With nothing found the effect is a JSON
// null, not an error.
TEST_F(RemoteStore, CommandEffectPrefersTheSubmissionThenTheRunThenTheInput) {
  EXPECT_EQ(compact(command_effect(db, "cmd")), "null");
  conversation("c");
  run("r", "c", "cmd");
  exec_ok(db, "INSERT INTO queued_inputs VALUES('cmd-2','r','steer','x','pending','t')");
  // Only the queued input carries the id "cmd-2", so the answer names the input and the run it
  // waits on.
  EXPECT_EQ(compact(command_effect(db, "cmd-2")), R"({"run_id":"r","input_id":"cmd-2","status":"pending"})");
  EXPECT_EQ(compact(command_effect(db, "cmd")), R"({"run_id":"r","conversation_id":"c","status":"completed"})");
  exec_ok(db, "INSERT INTO messages VALUES('cmd','c','user','hi','t');"
              "INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, "
              "status, created_at) VALUES('cmd','c','cmd','f','{}','{}','running','t')");
  // The run "r" still exists with status "completed", so reading "running" here shows that the
  // submission was chosen over it.
  const auto effect = command_effect(db, "cmd");
  ASSERT_TRUE(effect) << effect.error().message;
  EXPECT_EQ(effect->at("submission_id"), "cmd");
  EXPECT_EQ(effect->at("status"), "running");
}

// ---- configuration

TEST_F(RemoteStore, TheFirstSwitchOnSeedsAnEmptyOutboxInOrder) {
  EXPECT_EQ(compact(configuration(db)), R"({"enabled":false,"configuration":{}})");
  // "b" goes in before "a" with the same updated_at, so finding "a" first in the outbox shows that
  // ties are broken by id and not by insertion. "z" is last in both id and insertion but has the
  // oldest time, so it leads.
  conversation("b", "2026-01-02T00:00:00+00:00");
  conversation("a", "2026-01-02T00:00:00+00:00");
  conversation("z", "2026-01-01T00:00:00+00:00");
  // The message times run against the id order (m2, m1, m3), so a seeding sorted by id would give
  // a different sequence.
  exec_ok(db, "INSERT INTO messages VALUES('m2','b','user','x','2026-01-03');"
              "INSERT INTO messages VALUES('m1','a','user','y','2026-01-04');"
              "INSERT INTO messages VALUES('m3','b','assistant','z','2026-01-05')");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM remote_outbox"), "0");  // never on: nothing recorded

  const json::Value params = parsed(R"({"enabled":true,"configuration":{"grant_revision":3,"grant":{}}})");
  EXPECT_EQ(compact(configure(store, params)), R"({"enabled":true,"configuration":{"grant_revision":3,"grant":{}}})");
  // Every conversation comes before any message, and each group is ordered by its own time. The
  // entries keep the time of the row they were made from, not the moment of the switch.
  EXPECT_EQ(rows_of(db, "SELECT conversation_id, message_id, kind, created_at FROM remote_outbox ORDER BY sequence"),
            (Rows{"z|<null>|snapshot|2026-01-01T00:00:00+00:00", "a|<null>|snapshot|2026-01-02T00:00:00+00:00",
                  "b|<null>|snapshot|2026-01-02T00:00:00+00:00", "b|m2|snapshot|2026-01-03",
                  "a|m1|snapshot|2026-01-04", "b|m3|snapshot|2026-01-05"}));
  // Outbox ids are stored as 32 lowercase characters, without the hyphens they have in an event.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM remote_outbox WHERE length(id)=32 AND id=lower(id)"), "6");
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key='remote_initialized'"), "1");

  // Off and on again with entries left: no second seeding.
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":false,"configuration":{}})")));
  // Counted after the switch-off, so the comparison covers only what switching on again adds.
  const std::string before = text_of(db, "SELECT count(*) FROM remote_outbox");
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":true,"configuration":{}})")));
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM remote_outbox"), before);

  // A cleared outbox is seeded again on the next switch from off to on, never while on.
  exec_ok(db, "DELETE FROM remote_outbox");
  // Hosting is already on here, so this call is no change from off to on and must leave the outbox
  // empty. The off and on that follow bring back all six entries: three conversations and three
  // messages.
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":true,"configuration":{}})")));
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM remote_outbox"), "0");
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":false,"configuration":{}})")));
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":true,"configuration":{}})")));
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM remote_outbox"), "6");
}

TEST_F(RemoteStore, ConfigureRefusesParamsItCannotStore) {
  // In order: configuration missing, enabled a number, configuration an array, grant present but
  // null, and an unknown member. The last shows that extra members are refused rather than
  // ignored.
  for (std::string_view params : {R"({"enabled":true})", R"({"enabled":1,"configuration":{}})",
                                  R"({"enabled":true,"configuration":[]})",
                                  R"({"enabled":true,"configuration":{"grant":null}})",
                                  R"({"enabled":true,"configuration":{},"extra":1})"}) {
    auto answer = configure(store, parsed(params));
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message, "Thông tin gửi tới runtime chưa hợp lệ.") << params;
  }
  // A refused call must leave no trace: the defaults are still reported, and the marker that the
  // first switch-on writes is absent, so a later valid call still counts as the first.
  EXPECT_EQ(compact(configuration(db)), R"({"enabled":false,"configuration":{}})");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM metadata WHERE key='remote_initialized'"), "0");
}

// ---- authority

constexpr std::string_view kGrant =
    R"({"version":3,"revision":1,"mode":"scoped","shell":"sandbox","workspace":"/srv/w","network":true,)"
    R"("origins":["https://a.example"]})";

// Follows one command through the checks one missing piece at a time: no receipt, receipt without
// scope, scope without hosting, then hosting with a grant. The order of the steps matters, because
// each expected code is the first obstacle left at that point.
TEST_F(RemoteStore, GrantChecksFollowTheStoredGrantAndTheScope) {
  conversation("c");
  run("r-local", "c");
  const json::Value asked = parsed(R"({"version":3,"revision":1,"mode":"supervised","network":true})");

  // A run of this device passes with hosting off.
  EXPECT_TRUE(check_command_scope(db, "req-r-local", asked));

  // From here "cmd" is known as a remote command. The id "req-r-local" has no receipt, which is
  // why it passes without any scope or grant.
  ASSERT_TRUE(insert_receipt(db, "cmd", "fp"));
  // The flag picks between the two checks: check_command_scope when true, check_grant when false.
  // Success is folded into "ok" so the expectations compare plain strings.
  auto code_of = [&](std::string_view id, const json::Value& ask, bool scope) {
    auto checked = scope ? check_command_scope(db, id, ask) : check_grant(db, id, ask);
    return checked ? std::string("ok") : checked.error().message;
  };
  EXPECT_EQ(code_of("cmd", asked, false), "remote_scope_missing");
  EXPECT_EQ(code_of("cmd", asked, true), "remote_input_scope_missing");
  // The permissions column stays NULL. The revision 3 must equal the grant_revision configured
  // below; it is unrelated to the "version" and "revision" inside the grant itself.
  exec_ok(db, "INSERT INTO remote_run_scopes(command_id, grant_revision) VALUES('cmd', 3)");
  EXPECT_EQ(code_of("cmd", asked, false), "remote_disabled");

  const std::string on = std::string(R"({"grant_revision":3,"grant":)") + std::string(kGrant) + "}";
  switch_on(on);
  // With NULL permissions the two checks part: check_grant passes on the revision and the grant
  // alone, while check_command_scope insists on recorded permissions.
  EXPECT_EQ(code_of("cmd", asked, false), "ok");  // scope permissions still unrecorded
  EXPECT_EQ(code_of("cmd", asked, true), "remote_input_scope_missing");

  // The cases separate three refusals: a grant revision that is not the number 3 (changed,
  // missing, or the string "3"), a request above the grant, and a request within the grant but
  // above the scope. An attachment is matched on its path and kind, so a new name for the same
  // directory still passes.
  const struct {
    const char* name;
    std::string configuration;  // "" keeps the one above
    std::string scope;          // the scope's permissions, "" for NULL
    std::string ask;
    std::string code;
  } cases[] = {
      {"within grant and scope", "", R"({"version":3,"revision":1,"mode":"scoped","network":true})",
       R"({"version":3,"revision":1,"mode":"supervised","network":true})", "ok"},
      {"grant revision changed", R"({"grant_revision":4,"grant":)" + std::string(kGrant) + "}", "",
       R"({"version":3,"revision":1,"mode":"read_only"})", "remote_grant_changed"},
      {"grant revision a string", R"({"grant_revision":"3","grant":)" + std::string(kGrant) + "}", "",
       R"({"version":3,"revision":1,"mode":"read_only"})", "remote_grant_changed"},
      {"grant revision missing", R"({"grant":)" + std::string(kGrant) + "}", "",
       R"({"version":3,"revision":1,"mode":"read_only"})", "remote_grant_changed"},
      {"above the grant", "", "", R"({"version":3,"revision":1,"mode":"full_access"})", "remote_grant_exceeded"},
      {"no grant stored", R"({"grant_revision":3})", "", R"({"version":3,"revision":1,"mode":"read_only"})",
       "remote_grant_exceeded"},
      {"above the scope", "", R"({"version":3,"revision":1,"mode":"read_only"})",
       R"({"version":3,"revision":1,"mode":"supervised"})", "remote_input_grant_exceeded"},
      {"attachment of the scope under another name", "",
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/tmp","name":"a","kind":"directory"}]})",
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/tmp","name":"b","kind":"directory"}]})",
       "ok"},
      {"attachment of another kind", "",
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/tmp","name":"a","kind":"directory"}]})",
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/tmp","name":"a","kind":"file"}]})",
       "remote_input_grant_exceeded"},
      {"attachment against a scope without any", "", R"({"version":3,"revision":1,"mode":"scoped"})",
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/tmp","name":"a","kind":"directory"}]})",
       "remote_input_grant_exceeded"},
      {"scope text that does not read", "", "{not json", R"({"version":3,"revision":1,"mode":"read_only"})",
       "error"},
  };
  // Both the configuration and the scope are set again on every turn, so no case inherits from the
  // one before and the table can be reordered.
  for (const auto& c : cases) {
    switch_on(c.configuration.empty() ? on : c.configuration);
    if (c.scope.empty()) {
      exec_ok(db, "UPDATE remote_run_scopes SET permissions=NULL");
    } else {
      // Bound as a parameter, so quotes and text that is not JSON reach the column exactly as
      // written in the case.
      auto stmt = db.prepare("UPDATE remote_run_scopes SET permissions=?1").value();
      ASSERT_TRUE(stmt.bind_text(1, c.scope));
      ASSERT_TRUE(stmt.run());
    }
    // Runs check_grant, which also holds the request against the scope's permissions once they are
    // recorded; that is where "remote_input_grant_exceeded" comes from.
    const std::string code = code_of("cmd", parsed(c.ask), false);
    if (c.code == "error") {
      EXPECT_NE(code.rfind("remote_", 0), 0u) << c.name << ": " << code;
    } else {
      EXPECT_EQ(code, c.code) << c.name;
    }
  }

  // Hosting switched off stops the command's run at its next check.
  ASSERT_TRUE(configure(store, parsed(R"({"enabled":false,"configuration":{}})")));
  // The scope and receipt are still in place, so only the stored switch can cause this refusal.
  // The local run below is unaffected by it.
  EXPECT_EQ(code_of("cmd", asked, false), "remote_disabled");
  EXPECT_EQ(code_of("req-r-local", asked, true), "ok");
}

// Checks how one run takes over the remote commands behind another: the second argument of
// add_run_source is the run that has them, the third the run that receives them.
TEST_F(RemoteStore, RunSourcesStayWithinOneConversation) {
  const std::string on = std::string(R"({"grant_revision":1,"grant":)") + std::string(kGrant) + "}";
  switch_on(on);
  conversation("c");
  conversation("d");
  // Each command needs both a receipt and a scope at grant revision 1, the revision configured
  // above, or the grant check would refuse it before the sources are compared. The scope allows
  // "scoped" mode and no network.
  for (const char* id : {"cmd-a", "cmd-b"}) {
    ASSERT_TRUE(insert_receipt(db, id, "fp"));
    exec_ok(db, "INSERT INTO remote_run_scopes VALUES('" + std::string(id) +
                    "', 1, '{\"version\":3,\"revision\":1,\"mode\":\"scoped\"}')");
  }
  run("r1", "c", "cmd-a");
  run("r2", "c");
  run("r3", "c");
  run("other", "d");
  // Gives r1 two origins of different kinds: "cmd-a" through its client_request_id and "cmd-b"
  // through a source row. Both have to reach r2.
  exec_ok(db, "INSERT INTO remote_run_sources VALUES('r1','cmd-b')");
  const json::Value asked = parsed(R"({"version":3,"revision":1,"mode":"read_only"})");

  auto across = add_run_source(db, "other", "r2", asked, default_collaborators());
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().message, "Remote authority must stay within its conversation");
  // A source run that does not exist is an error, not a run without sources.
  EXPECT_FALSE(add_run_source(db, "gone", "r2", asked, default_collaborators()));

  // The call is repeated on purpose: the second must succeed without adding rows, so r2 ends with
  // two sources and not four.
  ASSERT_TRUE(add_run_source(db, "r1", "r2", asked, default_collaborators()));
  ASSERT_TRUE(add_run_source(db, "r1", "r2", asked, default_collaborators()));
  EXPECT_EQ(rows_of(db, "SELECT command_id FROM remote_run_sources WHERE run_id='r2' ORDER BY 1"),
            (Rows{"cmd-a", "cmd-b"}));
  // Sorted before comparing, because the order of the origins is not part of what is tested.
  auto origin = run_origin(db, "r2").value();
  std::sort(origin.begin(), origin.end());
  EXPECT_EQ(origin, (Rows{"cmd-a", "cmd-b"}));

  // A run asking more than its commands' scope takes over nothing.
  auto wider = add_run_source(db, "r1", "r3", parsed(R"({"version":3,"revision":1,"mode":"read_only","network":true})"),
                              default_collaborators());
  // The grant itself allows network, but the commands' scopes do not, so the refusal names the
  // input's scope and not the grant.
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error().message, "remote_input_grant_exceeded");
}

// Separates ids that are malformed from ids that are well formed but match no child, as the two
// are answered with different codes.
TEST_F(RemoteStore, AgentStopTargetsAChildOfTheCommandsConversation) {
  const std::string conv = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string agent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  conversation(conv);
  exec_ok(db,
          "INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, name, kind, depth, "
          "state, created_at, scope) VALUES('" +
              agent + "','" + conv + "','r','i','n','conversation',1,'running',0,'s')");
  auto command = [](std::string c, json::Value a) {
    return json::Object{{"conversation_id", std::move(c)}, {"payload", json::Object{{"agent", std::move(a)}}}};
  };
  // The id check goes by form only: 36 hyphens get past it and fail at the lookup, while 35
  // characters of a real id are refused at once. In the last case the conversation names itself as
  // the agent, which is a proper id but no child of it.
  const struct {
    const char* name;
    json::Object command;
    std::string answer;
  } cases[] = {
      {"child", command(conv, json::Value(agent)), agent},
      {"no agent", command(conv, nullptr), "none"},
      {"hyphens only", command(std::string(36, '-'), json::Value(agent)), "remote_agent_not_found"},
      {"35 characters", command(conv.substr(1), json::Value(agent)), "remote_identifier_invalid"},
      {"agent not an id", command(conv, json::Value("x")), "remote_identifier_invalid"},
      {"not a child", command(conv, json::Value(conv)), "remote_agent_not_found"},
  };
  for (const auto& c : cases) {
    auto target = check_agent_command(db, c.command);
    // Three outcomes in one string: an error, success without a target when the agent is null, and
    // success with the child's id.
    const std::string answer = !target ? target.error().message : (*target ? **target : "none");
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// ---- outbox pages and snapshots

TEST_F(RemoteStore, OutboxPagesAreBoundedAndCarryEveryEntryOnce) {
  EXPECT_EQ(compact(json::Value(page_after(0))), "[]");
  // The outbox is empty, so a cursor of 5 claims entries that were never recorded here. That is
  // reported as an error; an empty page would hide the mismatch.
  auto diverged = outbox_page(db, 5);
  ASSERT_FALSE(diverged);
  EXPECT_EQ(diverged.error().message, "remote_journal_diverged");
  // A negative cursor is a malformed request rather than a mismatch, so it comes as a service
  // error, with its name in code instead of message.
  auto negative = outbox_page(db, -1);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(rpc::is_service_error(negative.error()));
  EXPECT_EQ(negative.error().code, "cursor_invalid");

  switch_on();
  conversation("c");
  // The insert and 24 updates leave 25 entries, enough for one full page of 20 and a rest of 5.
  for (int i = 0; i < 24; ++i) exec_ok(db, "UPDATE conversations SET title='t" + std::to_string(i) + "'");
  // Replaces one id with 16 random bytes in hex, so that the checks below show any 32 hex digits
  // going out as a UUID, whatever bits they hold.
  exec_ok(db, "UPDATE remote_outbox SET id=lower(hex(randomblob(16))) WHERE sequence=3");
  const auto first = page_after(0);
  ASSERT_EQ(first.size(), 20u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& event = first[i].as_object();
    EXPECT_EQ(event.at("sequence").as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(event.at("revision"), event.at("sequence"));
    EXPECT_TRUE(uuid::is_uuid(event.at("id").as_string())) << event.at("id");
    EXPECT_EQ(event.at("payload").at("conversation").at("title"), "t23");  // the state now, in every event
  }
  // Pins the order of the event's members as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : first[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (Rows{"sequence", "id", "conversation_id", "revision", "kind", "payload"}));
  const std::string stored_id = text_of(db, "SELECT id FROM remote_outbox WHERE sequence=3");
  // An event's id is the stored one with hyphens put in; taking them out must give back the row's
  // text, so the id stays the same each time the entry is sent.
  std::string id = first[2].at("id").as_string().c_str();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  EXPECT_EQ(id, stored_id);
  // A cursor on the last sequence, 25, is valid and gives an empty page; only one beyond the end
  // is refused.
  EXPECT_EQ(page_after(20).size(), 5u);
  EXPECT_EQ(page_after(25).size(), 0u);

  // Gone and helper conversations are announced deleted, whatever their entries say.
  conversation("h");
  exec_ok(db,
          "INSERT INTO remote_outbox(id, conversation_id, kind, created_at) VALUES(lower(hex(randomblob(16))), "
          "'gone', 'snapshot', 't'), (lower(hex(randomblob(16))), 'h', 'snapshot', 't');"
          "INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, name, kind, depth, "
          "state, created_at, scope) VALUES('h','c','r','i','n','helper',1,'running',0,'s')");
  // Entry 26 was recorded when "h" was inserted and 27 is the one for "gone", so the first two
  // cover both reasons. The link that makes "h" a helper was added after its entry, which shows
  // that the kind is decided when the page is read.
  const auto tail = page_after(25);
  ASSERT_GE(tail.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tail[i].at("kind"), "deleted");
    EXPECT_EQ(json::to_string(tail[i].at("payload")), "{}");
  }
  EXPECT_TRUE(is_helper_conversation(db, "h").value());
  EXPECT_FALSE(is_helper_conversation(db, "c").value());
}

// Walks through the size rules from mild to severe: a page that ends early, an event with its
// strings cut, an event with its lists emptied, and a page that fails.
TEST_F(RemoteStore, OutboxPagesStopAtTheirByteLimitAndTrimOversizedEvents) {
  switch_on();
  conversation("c");
  run("r", "c");
  // Removes the entries made by the setup so that each message below has a page position of its
  // own. Sequences are read from the events from here on, not assumed to start at 1.
  exec_ok(db, "DELETE FROM remote_outbox");
  auto message = [&](std::string_view id, std::size_t bytes) {
    auto stmt = db.prepare("INSERT INTO messages VALUES(?1, 'c', 'user', ?2, 't')").value();
    ASSERT_TRUE(stmt.bind_text(1, id));
    ASSERT_TRUE(stmt.bind_text(2, std::string(bytes, 'x')));
    ASSERT_TRUE(stmt.run());
  };
  // The 4000-scalar cut applies to strings of the event only when it is oversized: 600000 and
  // 400000 bytes each go whole, but not on one page.
  message("big", 600000);
  message("mid", 400000);
  message("small", 10);
  const auto page = page_after(0);
  ASSERT_EQ(page.size(), 1u);
  // The first event goes out uncut although its text is far longer than 4000 characters, since the
  // event as a whole is not oversized.
  EXPECT_EQ(page[0].at("payload").at("messages").at(0).at("content").as_string().size(), 600000u);
  const std::int64_t first = page[0].at("sequence").as_int64();
  const auto next = page_after(first);
  ASSERT_EQ(next.size(), 2u);  // 400000 and a small one stay under the limit together
  EXPECT_EQ(next[0].at("payload").at("messages").at(0).at("id"), "mid");

  // An event of 900000 bytes or more is sent with its long strings cut.
  message("huge", 1000000);
  // "mid" and "small" took the two sequences after the first, so this cursor stands just before
  // "huge".
  const auto huge = page_after(first + 2);
  ASSERT_EQ(huge.size(), 1u);
  const std::string content = huge[0].at("payload").at("messages").at(0).at("content").as_string().c_str();
  EXPECT_EQ(content, std::string(4000, 'x') + "\u2026");
  EXPECT_EQ(text_of(db, "SELECT length(content) FROM messages WHERE id='huge'"), "1000000");  // stored whole

  // Still too large after the cut: the unbounded lists go out empty.
  exec_ok(db, "DELETE FROM remote_outbox");
  // 260 texts of 3999 characters come to 1039740 bytes. Each is one character short of the cut, so
  // cutting strings saves nothing and the lists have to go.
  for (int i = 0; i < 260; ++i) {
    auto stmt = db.prepare("INSERT INTO queued_inputs VALUES(?1, 'r', 'steer', ?2, 'pending', 't')").value();
    ASSERT_TRUE(stmt.bind_text(1, "q" + std::to_string(i)));
    ASSERT_TRUE(stmt.bind_text(2, std::string(3999, 'q')));
    ASSERT_TRUE(stmt.run());
  }
  const auto lists = page_after(0);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].at("payload").at("queued_inputs").as_array().size(), 0u);
  // The conversation itself is still described, so the receiver gets a usable event even with its
  // lists empty.
  EXPECT_EQ(lists[0].at("payload").at("conversation").at("id"), "c");

  // Too large even without them: the page fails rather than send a part of the conversation.
  exec_ok(db, "DELETE FROM remote_outbox; DELETE FROM queued_inputs");
  std::string helpers;
  // Each name has at most 3993 characters, again below the cut, and 250 of them make nearly a
  // megabyte. The leading number keeps the names distinct.
  for (int i = 0; i < 250; ++i) {
    helpers +=
        "INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, name, kind, "
        "depth, state, created_at, scope) VALUES('child" +
        std::to_string(i) + "','c','r','i" + std::to_string(i) + "','" + std::to_string(i) + std::string(3990, 'n') +
        "','conversation',1,'running',0,'s');";
  }
  exec_ok(db, helpers);
  // The outbox was just cleared, so this message makes sure there is an entry to build a page
  // from.
  message("after", 10);
  auto refused = outbox_page(db, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "remote_projection_entry_too_large");
}

TEST_F(RemoteStore, SnapshotsHoldTheNewestRowsAndTheLastReports) {
  conversation("p");
  // All runs share one creation time, so "newest" has to follow insertion. Sorting by id as text
  // would put r9 ahead of r11.
  for (int i = 0; i < 12; ++i) run("r" + std::to_string(i), "p");
  for (int i = 0; i < 25; ++i) {
    // Only the newest activity, a24, holds text that is not JSON, which puts it at the front of
    // the list checked below.
    exec_ok(db, "INSERT INTO activities(id, conversation_id, run_id, kind, title, created_at, activity) VALUES('a" +
                    std::to_string(i) + "','p','r0','tool','A','t'," + (i == 24 ? "'not json'" : "'{\"k\":1}'") + ")");
  }
  conversation("other");
  run("ro", "other");
  // Two of the four must be left out: q2 is already consumed and q3 belongs to a run of another
  // conversation. The remaining two sit on different runs, so the list is gathered over the whole
  // conversation.
  exec_ok(db, "INSERT INTO queued_inputs VALUES('q1','r1','steer','first','pending','t'),"
              "('q2','r1','steer','done','consumed','t'), ('q3','ro','steer','elsewhere','pending','t'),"
              "('q4','r2','steer','second','pending','t')");
  for (int i = 1; i <= 35; ++i) {
    agent_links::AgentReport r;
    r.id = "rep" + std::to_string(i);
    r.parent_session = "p";
    r.child_session = "c" + std::to_string(i);
    r.child_run = "cr" + std::to_string(i);
    r.name = "n";
    r.kind = agent_types::agents::AgentKind::conversation;
    r.status = "completed";
    // Reports 33 to 35 probe the cut at 4000: one character over, exactly 4000, and exactly 4000
    // characters that take two bytes each. The last would be cut if bytes were counted.
    r.text = i == 34 ? std::string(4001, 'w') : (i == 35 ? std::string(4000, 'v') : "report");
    if (i == 33) {
      r.text.clear();
      for (int k = 0; k < 4000; ++k) r.text += "\u00e9";
    }
    auto stmt = db.prepare("INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery) "
                           "VALUES(?1, 'p', ?2, ?3, 'queued')").value();
    ASSERT_TRUE(stmt.bind_text(1, r.id));
    ASSERT_TRUE(stmt.bind_text(2, r.child_run));
    ASSERT_TRUE(stmt.bind_text(3, r.to_json()));
    ASSERT_TRUE(stmt.run());
  }

  // Without a message id the snapshot describes the conversation alone, and its messages list is
  // present but empty.
  const auto snapshot = conversation_snapshot(db, "p", std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  std::vector<std::string> keys;
  for (const auto& member : *snapshot) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (Rows{"conversation", "messages", "runs", "activities", "approval", "queued_inputs", "execution",
                        "agents", "agent_parent", "agent_reports", "agent_children"}));
  EXPECT_EQ(json::to_string(snapshot->at("conversation")),
            R"({"id":"p","title":"T p","created_at":"2026-01-01T00:00:00+00:00",)"
            R"("updated_at":"2026-01-01T00:00:00+00:00","archived":false})");
  const auto& runs = snapshot->at("runs").as_array();
  // Ten of the twelve runs are kept, newest first, so r1 and r0 drop out. The activities keep 20
  // of 25 in the same way, from a24 down to a5.
  ASSERT_EQ(runs.size(), 10u);
  EXPECT_EQ(runs[0].at("id"), "r11");
  EXPECT_EQ(runs[9].at("id"), "r2");
  const auto& activities = snapshot->at("activities").as_array();
  ASSERT_EQ(activities.size(), 20u);
  EXPECT_EQ(activities[0].at("id"), "a24");
  // An activity that cannot be read becomes null and the snapshot still succeeds.
  EXPECT_TRUE(activities[0].at("activity").is_null());
  EXPECT_EQ(json::to_string(activities[1].at("activity")), R"({"k":1})");
  EXPECT_EQ(activities[19].at("id"), "a5");
  const auto& queued = snapshot->at("queued_inputs").as_array();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].at("text"), "first");
  EXPECT_EQ(queued[1].at("text"), "second");
  // The newest run is given as the execution even though its status is "completed".
  EXPECT_EQ(snapshot->at("execution").at("id"), "r11");
  EXPECT_TRUE(snapshot->at("approval").is_null());
  EXPECT_TRUE(snapshot->at("messages").as_array().empty());

  const auto& reports = snapshot->at("agent_reports").as_array();
  // Reports keep the last 30 of 35 but run oldest first, unlike runs and activities. Index 0 is
  // therefore rep6, and rep33, rep34 and rep35 are found at 27, 28 and 29.
  ASSERT_EQ(reports.size(), 30u);
  EXPECT_EQ(reports[0].at("id"), "rep6");
  EXPECT_EQ(reports[29].at("id"), "rep35");
  EXPECT_EQ(reports[28].at("text").as_string(), std::string(4000, 'w') + "\u2026");
  EXPECT_EQ(reports[29].at("text").as_string().size(), 4000u);
  EXPECT_EQ(reports[27].at("text").as_string().size(), 8000u);  // 4000 two-byte characters, whole
}

// A message id is looked up among the stored messages first and among the streamed replies second;
// the cases cover each source and the ways both can come up empty.
TEST_F(RemoteStore, SnapshotMessagesComeFromTheirRowOrTheStream) {
  conversation("c");
  conversation("d");
  run("r", "c");
  // The id "m" has both a message and a stream. The id "elsewhere" has a message in conversation d
  // but a stream in c, which tests that a stream does not stand in for a message that belongs to
  // another conversation.
  exec_ok(db, "INSERT INTO messages VALUES('m','c','user','hello','t1');"
              "INSERT INTO messages VALUES('elsewhere','d','user','x','t');"
              "INSERT INTO model_streams VALUES('m','r','c','streamed','t');"
              "INSERT INTO model_streams VALUES('s','r','c','partial','t2');"
              "INSERT INTO model_streams VALUES('empty','r','c','','t');"
              "INSERT INTO model_streams VALUES('elsewhere','r','c','y','t');");
  const struct {
    const char* name;
    std::string id;
    std::string messages;
  } cases[] = {
      {"message row wins over the stream", "m", R"([{"id":"m","role":"user","content":"hello","created_at":"t1"}])"},
      {"streamed reply", "s", R"([{"id":"s","role":"assistant","content":"partial","created_at":"t2"}])"},
      {"empty stream", "empty", "[]"},
      {"no row", "none", "[]"},
      {"message of another conversation", "elsewhere", "[]"},
  };
  // Finding no message is not a failure: the snapshot succeeds and its list is empty.
  for (const auto& c : cases) {
    const auto snapshot = conversation_snapshot(db, "c", c.id);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_EQ(json::to_string(snapshot->at("messages")), c.messages) << c.name;
  }

  exec_ok(db, "INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, "
              "status, created_at) VALUES('m','c','m','f','{}','{}','running','t');"
              "INSERT INTO conversation_resources VALUES('res1','c','m','r','inv1','{\"name\":\"a.png\"}',x'00','t');"
              "INSERT INTO conversation_resources VALUES('res2','c','m','r','inv2','{\"name\":\"b.png\"}',x'00','t')");
  const auto with_extras = conversation_snapshot(db, "c", std::string("m")).value();
  const auto& message = with_extras.at("messages").at(0).as_object();
  EXPECT_EQ(message.at("submission").at("submission_id"), "m");
  // The resources appear as their parsed manifests alone; the content bytes are not part of the
  // snapshot.
  EXPECT_EQ(json::to_string(message.at("resources")), R"([{"name":"a.png"},{"name":"b.png"}])");

  // In contrast to an unreadable activity, one unreadable manifest fails the whole snapshot, even
  // though the two other resources are intact.
  exec_ok(db, "INSERT INTO conversation_resources VALUES('res3','c','m','r','inv3','{broken',x'00','t')");
  EXPECT_FALSE(conversation_snapshot(db, "c", std::string("m")));

  // The archived flag comes from a table of its own. A conversation without a row there counts as
  // not archived, as "p" does in the test before.
  exec_ok(db, "INSERT INTO remote_conversation_state(id, archived) VALUES('d', 1)");
  EXPECT_EQ(conversation_snapshot(db, "d", std::nullopt).value().at("conversation").at("archived"), true);
  // A conversation that does not exist is an error here; outbox_page turns the same situation into
  // a "deleted" event.
  EXPECT_FALSE(conversation_snapshot(db, "gone", std::nullopt));
}

}  // namespace
}  // namespace kovra::runtime::store::remote
