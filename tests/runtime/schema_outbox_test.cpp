// The outbox triggers: which writes mark which conversations, under which mirror switch.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// Grandparent g above parent p above child c (conversation-kind links), a helper h under p, and
// a run in each of p and c with a queued input and a submission in c.
constexpr std::string_view kFamily = R"sql(
INSERT INTO conversations(id, title, created_at, updated_at) VALUES
  ('g','G','t','t'), ('p','P','t','t'), ('c','C','t','t'), ('h','H','t','t'), ('lonely','L','t','t');
INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, name, kind, depth, state,
  created_at, scope) VALUES
  ('p','g','rg','i1','p','conversation',1,'open',0,'s'),
  ('c','p','rp','i2','c','conversation',2,'open',0,'s'),
  ('h','p','rp','i3','h','helper',2,'open',0,'s');
INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, created_at) VALUES
  ('rp','p','q1','f','running','x','y','t'), ('rc','c','q2','f','running','x','y','t');
INSERT INTO queued_inputs VALUES('qi','rc','steer','text','queued','t');
INSERT INTO messages VALUES('mc','c','user','hi','t');
INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, status,
  created_at) VALUES('s','c','mc','f','{}','{}','queued','t');
)sql";

// Turns the mirror on for the table's single row, so no WHERE is needed. In the cases below it
// makes messages, runs, links and titles leave outbox rows, but a change to a queued input stays
// unmarked under it alone.
constexpr std::string_view kEnabled = "UPDATE remote_configuration SET enabled=1;";
// Sets the other switch, a metadata flag, and leaves enabled as it was. The queue and submission
// cases run under this flag alone and still expect rows, so the two switches must not be merged
// into one.
constexpr std::string_view kInitialised = "INSERT INTO metadata VALUES('remote_initialized','1');";

// Each case fixes how far a write spreads. A new run in c marks c and its parent p but not the
// grandparent g, while a new title on p marks p, its parent g above and its child c below. The
// helper h is never marked, not even by a message of its own, and removing its link marks only p.
TEST(OutboxTriggers, WritesMarkTheConversationsTheMirrorShows) {
  const struct {
    const char* name;
    std::string_view mirror;
    const char* write;
    // Only the rows read back are sorted, so a new case must list its own in sorted order. Repeats
    // count too: two equal outbox rows would not match one expected row.
    Rows expected;  // conversation|message|kind, sorted
  } cases[] = {
      {"mirror off", "", "INSERT INTO messages VALUES('m','p','user','x','t')", {}},
      {"message", kEnabled, "INSERT INTO messages VALUES('m','p','user','x','t')", {"p|m|snapshot"}},
      {"stream update", kEnabled,
       "INSERT INTO model_streams VALUES('st','rc','c','','t'); DELETE FROM remote_outbox; "
       "UPDATE model_streams SET content='a'",
       {"c|st|snapshot"}},
      {"queue without the flag", kEnabled, "UPDATE queued_inputs SET status='consumed'", {}},
      {"queue with the flag", kInitialised, "UPDATE queued_inputs SET status='consumed'", {"c|<null>|snapshot"}},
      {"queue delete", kInitialised, "DELETE FROM queued_inputs", {"c|<null>|snapshot"}},
      {"submission with the flag", kInitialised, "UPDATE conversation_submissions SET status='running'",
       {"c|mc|snapshot"}},
      {"submission other column", kInitialised, "UPDATE conversation_submissions SET binding='[]'", {}},
      {"conversation deleted", kEnabled, "DELETE FROM conversations WHERE id='lonely'", {"lonely|<null>|deleted"}},
      {"helper conversation", kEnabled, "INSERT INTO messages VALUES('m','h','user','x','t')", {}},
      {"run of a child", kEnabled,
       "INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, created_at) "
       "VALUES('r2','c','q3','f','running','x','y','t')",
       {"c|<null>|snapshot", "p|<null>|snapshot"}},
      {"approval in a child", kEnabled, "INSERT INTO approvals VALUES('a','rc','act','why','pending')",
       {"c|<null>|snapshot", "p|<null>|snapshot"}},
      {"activity in a child", kEnabled, "INSERT INTO activities(id, conversation_id, run_id, kind, title, created_at) "
                                        "VALUES('ac','c','rc','k','t','t')",
       {"c|<null>|snapshot", "p|<null>|snapshot"}},
      {"parent title", kEnabled, "UPDATE conversations SET title='P2' WHERE id='p'",
       {"c|<null>|snapshot", "g|<null>|snapshot", "p|<null>|snapshot"}},
      {"same title", kEnabled, "UPDATE conversations SET title='P' WHERE id='p'", {"p|<null>|snapshot"}},
      {"link report", kEnabled, "UPDATE agent_links SET report=1 WHERE child_session='c'",
       {"c|<null>|snapshot", "g|<null>|snapshot", "p|<null>|snapshot"}},
      {"link state", kEnabled, "UPDATE agent_links SET state='closed' WHERE child_session='c'",
       {"g|<null>|snapshot", "p|<null>|snapshot"}},
      {"link deleted", kEnabled, "DELETE FROM agent_links WHERE child_session='c'",
       {"c|<null>|snapshot", "g|<null>|snapshot", "p|<null>|snapshot"}},
      {"helper link deleted", kEnabled, "DELETE FROM agent_links WHERE child_session='h'", {"p|<null>|snapshot"}},
      {"report", kEnabled,
       "INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery) VALUES('r','p','rc','{}','q')",
       {"p|<null>|snapshot"}},
  };
  // One database serves all the cases, since each case undoes its own work. The handle is declared
  // before the lock, so the lock is released first when the test ends.
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transaction takes in the family, the switch and the write. Without it the second case
    // would insert the same ids again, and a switch set by one case would still be on in the next.
    exec_ok(db, "BEGIN");
    exec_ok(db, kFamily);
    exec_ok(db, c.mirror);
    // Drops whatever the setup queued, so that the rows read below come from the write alone. The
    // stream case does this once more inside its own write, to measure the UPDATE and not the
    // INSERT before it.
    exec_ok(db, "DELETE FROM remote_outbox");
    exec_ok(db, c.write);
    Rows rows = rows_of(db, "SELECT conversation_id, message_id, kind FROM remote_outbox");
    // The query has no ORDER BY, so the order in which the triggers wrote their rows is not part
    // of the check.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.expected);
    for (const auto& row : rows_of(db, "SELECT id, kind, created_at FROM remote_outbox")) {
      // This form is accepted for snapshots only; a deleted row has to carry the plain 32-digit
      // id.
      static const std::regex uuid_form(
          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}\\|snapshot\\|.*Z");
      static const std::regex random_form("[0-9a-f]{32}\\|(snapshot|deleted)\\|.*Z");
      EXPECT_TRUE(std::regex_match(row, uuid_form) || std::regex_match(row, random_form)) << row;
    }
    // The checks above are EXPECTs, which do not return, so a mismatch still reaches this line and
    // the next case starts clean.
    exec_ok(db, "ROLLBACK");
  }
}

// The table of cases accepts either id form for a snapshot; this test pins the one that a message
// write produces.
TEST(OutboxTriggers, TheMessageTriggerUsesTheUuidForm) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  exec_ok(db, kFamily);
  exec_ok(db, kEnabled);
  // Clearing first leaves the message's row as the only one, so both reads below see that row.
  exec_ok(db, "DELETE FROM remote_outbox; INSERT INTO messages VALUES('m','p','user','x','t')");
  const auto id = text_of(db, "SELECT id FROM remote_outbox");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  // The whole text must match: exactly three digits of fraction and a closing Z.
  EXPECT_TRUE(std::regex_match(text_of(db, "SELECT created_at FROM remote_outbox"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace kovra::runtime::store
