// The Studio core idle reaper's choice of cores to stop.

#include <gtest/gtest.h>

#include "kovra/runtime/services/studio_idle_reaper.hpp"

namespace kovra::runtime::services::studio {
namespace {

using std::chrono::seconds;

// Checks the three steps that pick which cores to stop: connected_cores takes ids from a server
// listing, is_idle judges one usage record, and idle_cores applies that to a list of ids with a
// shared usage table. The current time is an argument throughout, so the tests pass fixed time
// points and never wait.
TEST(StudioIdleReaper, OnlyConnectedStudioCoresAreConsidered) {
  auto listing = json::parse(R"([
    {"id":"studio-a","status":"connected"},
    {"id":"studio-b","status":"connecting"},
    {"id":"github","status":"connected"},
    {"id":"studio-","status":"connected"},
    {"id":"Studio-c","status":"connected"},
    {"status":"connected"},
    "studio-d",
    {"id":"studio-e","status":"connected"}
  ])").value();
  // The prefix is matched by exact case and cut off, so "studio-" gives an empty id that still
  // counts. Entries without an id or that are not objects are skipped.
  EXPECT_EQ(connected_cores(listing), (std::vector<std::string>{"a", "", "e"}));
  EXPECT_TRUE(connected_cores(json::Object{}).empty());
}

TEST(StudioIdleReaper, IdleMeansUnusedForTenMinutesWithoutCallsOrHold) {
  const auto now = Clock::time_point(seconds(100000));
  struct Case {
    const char* name;
    CoreUsage usage;
    bool idle;
  };
  // The limit is inclusive: 599 s is in use, 600 s is idle. The call and page cases lie far past
  // it, so only the call or the hold can keep them.
  const std::vector<Case> cases = {
      {"used 599 s ago", CoreUsage{now - seconds(599)}, false},
      {"used 600 s ago", CoreUsage{now - seconds(600)}, true},
      {"an active call", CoreUsage{now - seconds(6000), 1}, false},
      {"a page open", CoreUsage{now - seconds(6000), 0, 0, 0, true}, false},
      {"last use in the future", CoreUsage{now + seconds(6000)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_idle(c.usage, now), c.idle) << c.name;
}

TEST(StudioIdleReaper, ACoreSeenForTheFirstTimeSurvivesThatPass) {
  CoreUsageTable table;
  const auto start = Clock::time_point(seconds(5000));
  EXPECT_TRUE(idle_cores({"a", ""}, table, start).empty());
  EXPECT_TRUE(idle_cores({"a", ""}, table, start + seconds(599)).empty());
  {
    std::lock_guard guard(table.lock());
    table.at("a", start).active = 1;
  }
  // At 600 s the empty id is idle, "a" has a call running, and "new" is first seen in this very
  // pass, so its time starts now.
  EXPECT_EQ(idle_cores({"a", "", "new"}, table, start + seconds(600)), (std::vector<std::string>{""}));
  EXPECT_EQ(json::to_string(stopped_event("a")), R"({"id":"a","running":false,"reason":"idle"})");
}

}  // namespace
}  // namespace kovra::runtime::services::studio
