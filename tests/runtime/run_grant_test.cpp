// Grant changes of a running run: the revision checks, a grant that does not validate, and the
// approvals expired only together with the queued grant.

#include <gtest/gtest.h>

#include "kovra/runtime/store/run_steering.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

void seed(sqlite::Database& db) {
  auto done = db.exec(
      "INSERT INTO conversations VALUES('c','t','x','x',NULL);"
      "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
      "VALUES('r','c','q','f','running','p','m','x');"
      "INSERT INTO run_configurations(run_id,payload) VALUES('r','{\"permissions\":{\"revision\":2,"
      "\"attachments\":[{\"path\":\"/w/a.txt\",\"name\":\"a.txt\",\"kind\":\"file\"}]}}');"
      "INSERT INTO approvals VALUES('a1','r','act','why','pending');");
  if (!done) ADD_FAILURE() << done.error().message;
}

TEST(RunGrant, RevisionChecksAndOneTransaction) {
  struct Case {
    std::string name;
    std::uint32_t expected;
    std::uint32_t next;
    bool write_fails;
    bool queued;
    std::uint32_t version = 3;
  };
  const std::vector<Case> cases = {
      {"next revision", 2, 3, false, true},
      {"stale expectation", 1, 2, false, false},
      {"revision skipped", 2, 4, false, false},
      // The grant's write fails after the approvals were expired: both are undone.
      {"write fails", 2, 3, true, false},
      // A grant the runtime cannot read as version 3 is refused before anything changes.
      {"invalid grant", 2, 3, false, false, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_state(dir.path() / "state.sqlite");
    auto guard = lock_for_test(store);
    auto& db = guard.connection();
    seed(db);
    if (c.write_fails) {
      ASSERT_TRUE(db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON queued_inputs BEGIN "
                          "SELECT RAISE(ABORT,'disk full'); END;"));
    }
    protocol::Permissions next;
    next.version = c.version;
    next.revision = c.next;
    auto queued = queue_grant(guard, "r", c.expected, next);
    EXPECT_EQ(static_cast<bool>(queued), c.queued) << c.name << (queued ? "" : queued.error().message);
    const std::string approval = c.queued ? "expired" : "pending";
    EXPECT_EQ(rows_of(db, "SELECT status FROM approvals"), std::vector<std::string>{approval}) << c.name;
    EXPECT_EQ(rows_of(db, "SELECT count(*) FROM queued_inputs WHERE kind='grant'"),
              std::vector<std::string>{c.queued ? "1" : "0"})
        << c.name;
    if (c.queued) {
      // The queued grant keeps the attachments in force, though the request sent none.
      EXPECT_EQ(rows_of(db, "SELECT json_extract(text,'$.scope.attachments[0].path') FROM queued_inputs"),
                std::vector<std::string>{"/w/a.txt"})
          << c.name;
      // A second change waits until the run applied the first.
      next.revision = c.next + 1;
      auto again = queue_grant(guard, "r", c.next, next);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, store::kGrantChanged);
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::session
