// The child-agent registry: one driver per child, interrupts that hit only their own run, and stops
// that cascade through helpers only.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kovra/agent_core/agents.hpp"

namespace kovra::agent_core::agents {
namespace {

bool stopped(const RunHandles& h) { return h.token.is_cancelled() && h.stop_requested->load(); }

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Registry, OneDriverPerChildAndNoLostRequest) {
  Registry r;
  EXPECT_TRUE(r.drive("p", "c", false));
  EXPECT_FALSE(r.drive("p", "c", false));  // folded into the running loop
  r.next_run("c");                         // the pass that takes the second request
  EXPECT_TRUE(r.idle("c"));
  EXPECT_TRUE(r.drive("p", "c", false));  // a new loop after the old one ended

  r.next_run("c");
  EXPECT_FALSE(r.drive("p", "c", false));  // arrives while the run is on
  EXPECT_FALSE(r.idle("c"));               // so the loop goes round again
  EXPECT_FALSE(r.idle("c"));               // the flag stays until the next pass
  r.next_run("c");
  EXPECT_TRUE(r.idle("c"));
  EXPECT_TRUE(r.idle("c"));  // no record: the driver ends
}

TEST(Registry, IdleRightAfterDriveEndsTheLoop) {
  Registry r;
  ASSERT_TRUE(r.drive("p", "c", false));
  EXPECT_TRUE(r.idle("c"));
  EXPECT_TRUE(r.drive("p", "c", false));
}

TEST(Registry, CancelRunHitsOnlyItsRun) {
  struct Case {
    const char* name;
    std::optional<std::string> started;  // the run recorded before the cancel
    std::string target;
    bool cancelled;
  };
  const Case cases[] = {
      {"same run", "r1", "r1", true},
      {"another run", "r2", "r1", false},
      {"before started: falls on the coming run", std::nullopt, "r1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    ASSERT_TRUE(r.drive("p", "c", false));
    const RunHandles h = r.next_run("c");
    if (c.started) r.started("c", *c.started);
    r.cancel_run("c", c.target);
    EXPECT_EQ(stopped(h), c.cancelled);
  }
}

TEST(Registry, CancelIsDiscardedByTheNextRunAndMissingChildrenAreIgnored) {
  Registry r;
  r.cancel_run("nobody", "r1");
  r.started("nobody", "r1");
  EXPECT_TRUE(r.stop_agent("nobody").empty());

  ASSERT_TRUE(r.drive("p", "c", false));
  r.cancel_run("c", "r0");  // between drive and the first pass
  const RunHandles first = r.next_run("c");
  EXPECT_FALSE(first.token.is_cancelled());
  r.started("c", "r1");
  r.cancel_run("c", "r1");
  const RunHandles second = r.next_run("c");
  EXPECT_TRUE(stopped(first));
  EXPECT_FALSE(second.token.is_cancelled());
  EXPECT_FALSE(second.stop_requested->load());
}

TEST(Registry, StopCascadesThroughHelpersOnly) {
  Registry r;
  // a -> b (helper) -> c (helper); a -> d (conversation) -> e (helper); f is someone else's.
  struct Child {
    const char* parent;
    const char* id;
    bool conversation;
    const char* run;  // null: between next_run and started
  };
  const Child children[] = {{"root", "a", false, "ra"}, {"a", "b", false, "rb"},       {"b", "c", false, nullptr},
                            {"a", "d", true, "rd"},     {"d", "e", false, "re"},        {"x", "f", false, "rf"}};
  std::map<std::string, RunHandles> handles;
  for (const auto& c : children) {
    ASSERT_TRUE(r.drive(c.parent, c.id, c.conversation));
    handles[c.id] = r.next_run(c.id);
    if (c.run) r.started(c.id, c.run);
  }
  EXPECT_EQ(sorted(r.stop_agent("a")), (std::vector<std::string>{"ra", "rb"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(stopped(handles[id])) << id;
  for (const char* id : {"d", "e", "f"}) EXPECT_FALSE(handles[id].token.is_cancelled()) << id;

  // The named child is stopped whatever its kind; its records stay for their drivers.
  EXPECT_EQ(sorted(r.stop_agent("d")), (std::vector<std::string>{"rd", "re"}));
  EXPECT_TRUE(r.idle("c"));
  // Later runs are not affected by the stop.
  EXPECT_FALSE(r.next_run("b").token.is_cancelled());
}

TEST(Registry, StopSurvivesParentsThatNameEachOther) {
  Registry r;
  ASSERT_TRUE(r.drive("b", "a", false));
  ASSERT_TRUE(r.drive("a", "b", false));
  r.next_run("a");
  r.started("a", "ra");
  EXPECT_EQ(r.stop_agent("a"), (std::vector<std::string>{"ra"}));
}

TEST(RegistryDeathTest, NextRunWithoutRecordStopsTheTask) {
  Registry r;
  EXPECT_DEATH(r.next_run("c"), "a runner is entered before it runs");
}

}  // namespace
}  // namespace kovra::agent_core::agents
