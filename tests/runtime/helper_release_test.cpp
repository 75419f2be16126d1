// Helper release over the real schema: every helper below a conversation is stopped once, also
// when agent links form a cycle.

#include <gtest/gtest.h>

#include "kovra/runtime/store/helper_release.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

void link(sqlite::Database& db, std::string_view parent, std::string_view child, std::string_view kind = "helper") {
  const std::string p(parent), c(child), k(kind);
  auto done = db.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,"
                      "depth,state,created_at,scope) VALUES('" + c + "','" + p + "','pr','inv-" + c + "','n-" + c +
                      "','" + k + "',1,'running',0,'{}');"
                      "INSERT OR IGNORE INTO conversations VALUES('" + c + "','t','x','x',NULL);"
                      "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                      "created_at) VALUES('run-" + c + "','" + c + "','q-" + c + "','f','running','p','m','x');");
  if (!done) ADD_FAILURE() << done.error().message;
}

TEST(HelperRelease, StopsEveryHelperOnceEvenThroughACycle) {
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 3>> links;  // parent, child, kind
    std::vector<std::string> stopped;               // runs with a stop request, sorted
  };
  const std::vector<Case> cases = {
      {"nested helpers", {{"c", "h1", "helper"}, {"h1", "h2", "helper"}}, {"run-h1", "run-h2"}},
      {"conversation agents are left alone", {{"c", "a1", "conversation"}, {"c", "h1", "helper"}}, {"run-h1"}},
      // The links lead back to the conversation; the walk must still end.
      {"a cycle back to the conversation", {{"c", "h1", "helper"}, {"h1", "h2", "helper"}, {"h2", "c", "helper"}},
       {"run-h1", "run-h2"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = open_state(dir.path() / "state.sqlite");
    auto guard = lock_for_test(store);
    auto& db = guard.connection();
    for (const auto& [parent, child, kind] : c.links) link(db, parent, child, kind);
    ASSERT_TRUE(release_helpers(db, "c")) << c.name;
    EXPECT_EQ(rows_of(db, "SELECT run_id FROM run_stop_requests ORDER BY run_id"), c.stopped) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::store
