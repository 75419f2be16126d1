// Calls into a Studio core are counted in and out of the one usage record the idle reaper reads,
// a core names at most one context action, and a run's call keeps an installed Studio from being
// replaced while a call from its page does not.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/idle_reaper.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/studios/run_context.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

tools_mcp::CatalogTool tool(const std::string& id, json::Value meta,
                            agent_types::Effect effect = agent_types::Effect::read,
                            json::Value schema = json::Object{}) {
  tools_mcp::CatalogTool out;
  out.id = id;
  out.meta = std::move(meta);
  out.effect = effect;
  out.input_schema = std::move(schema);
  return out;
}

const json::Value kMarked = json::Object{{"kovra.studio/context", true}};

TEST(ContextAction, OnlyOneMarkedReadActionWithoutRequiredArgumentsIsChosen) {
  struct Case {
    const char* name;
    std::vector<tools_mcp::CatalogTool> tools;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"none marked", {tool("a", json::Object{})}, std::nullopt},
      {"one marked", {tool("a", json::Object{}), tool("b", kMarked)}, "b"},
      {"an empty required list",
       {tool("a", kMarked, agent_types::Effect::read, json::Object{{"required", json::Array{}}})},
       "a"},
      {"a required argument",
       {tool("a", kMarked, agent_types::Effect::read, json::Object{{"required", json::Array{"q"}}})},
       std::nullopt},
      {"a writing action", {tool("a", kMarked, agent_types::Effect::write)}, std::nullopt},
      {"two marked", {tool("a", kMarked), tool("b", kMarked)}, std::nullopt},
      {"the text true is no mark", {tool("a", json::Object{{"kovra.studio/context", "true"}})}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = context_action(c.tools);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.name;
  }
}

struct CoreUsageCalls : ::testing::Test, runtime::testing::MethodFixture {
  services::studio::CoreUsage usage(const std::string& install) {
    auto& table = studios()->core_usage;
    std::lock_guard held(table.lock());
    return table.at(install, services::studio::Clock::now());
  }
  std::shared_ptr<StudioService> studios() { return subsystems->studios; }
  // Whether a replacement could claim the core now; a claim made is given up at once.
  std::string in_use(const std::string& install) {
    auto claimed = runtime.block_on(claim_core(studios(), services, install, std::nullopt));
    return claimed ? "free" : claimed.error().message;
  }
};

TEST_F(CoreUsageCalls, RunCallsHoldTheStudioAndEveryCallIsCountedOut) {
  {
    auto page = enter_core_call(studios(), "i1", false, true);
    EXPECT_EQ(in_use("i1"), "free");
    {
      auto run = enter_core_call(studios(), "i1", true, false);
      auto other = enter_core_call(studios(), "i1", true, true);
      const auto during = usage("i1");
      EXPECT_EQ(during.active, 3u);
      EXPECT_EQ(during.from_run, 2u);
      EXPECT_EQ(during.writes, 2u);
      EXPECT_EQ(in_use("i1"), "studio_in_use");
      EXPECT_EQ(in_use("i2"), "free");
    }
    EXPECT_EQ(in_use("i1"), "free");
  }
  const auto after = usage("i1");
  EXPECT_EQ(after.active, 0u);
  EXPECT_EQ(after.from_run, 0u);
  EXPECT_EQ(after.writes, 0u);
  // A guard whose record was made after its call began never takes a counter below 0.
  {
    auto late = enter_core_call(studios(), "i3", true, true);
    auto& table = studios()->core_usage;
    std::lock_guard held(table.lock());
    table.at("i3", services::studio::Clock::now()) = services::studio::CoreUsage{};
  }
  EXPECT_EQ(usage("i3").from_run, 0u);
  // With no core in the catalog an active run holds nothing of it.
  activate("r1");
  EXPECT_EQ(in_use("i1"), "free");
}

// A replacement's claim and a run's call exclude each other, whichever comes first; the page's
// calls pass, and a claim made inside another (a version restore's install) ends only its own.
TEST_F(CoreUsageCalls, AReplacementsClaimAndARunsCallExcludeEachOther) {
  const auto claim = [&](CoreStartLock lock = CoreStartLock::taken_here) {
    return runtime.block_on(claim_core(studios(), services, "i1", std::nullopt, lock));
  };
  const auto run_call = [&] {
    auto entered = enter_core_call(studios(), "i1", true, false);
    return entered ? std::string("entered") : entered.error().message;
  };
  {
    auto calling = enter_core_call(studios(), "i1", true, true);
    auto refused = claim();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "studio_in_use");
  }
  {
    auto outer = claim();
    ASSERT_TRUE(outer) << outer.error().message;
    EXPECT_EQ(run_call(), "studio_core_replacing");
    EXPECT_TRUE(enter_core_call(studios(), "i1", false, true));
    EXPECT_EQ(usage("i1").from_run, 0u);
    {
      auto inner = claim(CoreStartLock::held_by_caller);
      ASSERT_TRUE(inner) << inner.error().message;
    }
    EXPECT_EQ(run_call(), "studio_core_replacing");
    EXPECT_TRUE(enter_core_call(studios(), "i2", true, false));
    outer->release();
    EXPECT_EQ(run_call(), "entered");
  }
  EXPECT_EQ(usage("i1").replacing, 0u);
  EXPECT_EQ(usage("i1").active, 0u);
}

// A run granted no MCP tool never waits for the catalog (held here the whole time), and granted
// tools no connected core serves describe no Studio.
TEST_F(CoreUsageCalls, ARunWithoutStudioToolsGetsNoStudioContext) {
  {
    std::lock_guard held(subsystems->mcp->catalog_lock);
    auto none = runtime.block_on(run_studio_context(studios(), services, {}));
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(json::to_string(*none), "[]");
  }
  auto unserved = runtime.block_on(run_studio_context(studios(), services, {"mcp_gone"}));
  ASSERT_TRUE(unserved) << unserved.error().message;
  EXPECT_EQ(json::to_string(*unserved), "[]");
}

// The page flag and the selection live in memory only, whatever the install id.
TEST_F(CoreUsageCalls, ThePageFlagAndTheSelectionAreKeptPerInstall) {
  const std::string unknown = "7d4b5a80-3c44-4d4b-9a6c-0a4f1e1b2c3d";
  EXPECT_EQ(call("studio.page.set", json::Object{{"id", unknown}, {"open", true}}), "{}");
  EXPECT_TRUE(usage(unknown).page_open);
  EXPECT_EQ(call("studio.page.set", json::Object{{"id", unknown}, {"open", false}}), "{}");
  EXPECT_FALSE(usage(unknown).page_open);

  const auto selection = [&] {
    std::lock_guard held(studios()->selections_lock);
    auto found = studios()->selections.find(unknown);
    return found == studios()->selections.end() ? std::string("none") : json::to_string(found->second);
  };
  for (const char* label : {"First", "Second"}) {
    EXPECT_EQ(
        call("studio.context.set",
             json::Object{{"id", unknown}, {"context", json::Object{{"kind", "note"}, {"id", "n"}, {"label", label}}}}),
        "{}");
  }
  EXPECT_EQ(selection(), R"({"kind":"note","id":"n","label":"Second"})");
  EXPECT_EQ(call("studio.context.set", json::Object{{"id", unknown}}), "{}");
  EXPECT_EQ(selection(), "none");
}

// The reaper holds the services only during a pass: once they are gone it ends at its next tick.
TEST_F(CoreUsageCalls, TheIdleReaperEndsOnceTheServicesAreGone) {
  auto clock = std::make_shared<async::ManualClock>();
  std::weak_ptr<services::RuntimeServices> weak = services;
  std::weak_ptr<StudioService> weak_studios = studios();
  auto reaper = async::spawn(runtime.executor(), run_idle_reaper(weak, weak_studios, clock, ReaperTiming{}));
  ASSERT_TRUE(clock->wait_for_sleeper_at(clock->now() + services::studio::kReaperTick));
  auto kept = std::move(services);
  kept.reset();
  clock->advance(services::studio::kReaperTick);
  EXPECT_TRUE(reaper.join_blocking(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace kovra::runtime::studios
