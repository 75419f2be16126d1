/*
 * Checks how a tool definition turns into lock domains and how claims on those domains are
 * granted, queued, cancelled and released. The first two tests run tables of cases through plain
 * functions, while the others share a fixture with one lock table and a four-thread runtime. A
 * granted claim yields a Held guard, and the tests release it by moving it into a short block
 * whose end destroys it. Where ticket order matters, a test waits for waiting() to rise before it
 * starts the next claim or releases the guard in front.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/resources.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::agent_core::resources {
namespace {

using agent_types::Effect;
using agent_types::ToolDefinition;
using fakes::definition;
using fakes::eventually;
using Strings = std::vector<std::string>;

// Expected domains are compared as whole vectors, so both their order and the absence of
// duplicates are part of the contract.
TEST(ResourceDomains, FromDefinitions) {
  struct Case {
    const char* name;
    ToolDefinition tool;
    Strings domains;
  };
  // The flag outweighs the resources: files and computer would each give a domain to a dependent
  // tool, yet this one claims none.
  auto independent = definition("peek", Effect::read, {"files", "computer"});
  independent.independent_read = true;
  // The name can decide too: process_status and process_cancel claim nothing, while the shell tool
  // further down, with the same effect and resource, claims process. A writer's unrecognised
  // resource becomes process in its place, so network and files give process, files; a reader just
  // drops it and keeps files. The browser resource maps to the graphical domain, and naming it
  // twice still gives one entry.
  const Case cases[] = {
      {"independent read claims nothing", independent, {}},
      {"dependent read claims its resources", definition("read", Effect::read, {"files"}), {"files"}},
      {"writer without resources claims process", definition("w", Effect::write, {}), {"process"}},
      {"unknown effect without resources claims process", definition("w", Effect::unknown, {}), {"process"}},
      {"reader without resources claims nothing", definition("r", Effect::read, {}), {}},
      {"skills only claims nothing", definition("w", Effect::write, {"skills"}), {}},
      {"engine resources claim nothing",
       definition("w", Effect::write, {"service", "interaction", "conversation"}), {}},
      {"process_status", definition("process_status", Effect::write, {"process"}), {}},
      {"process_cancel", definition("process_cancel", Effect::write, {"process"}), {}},
      {"browser_observe", definition("browser_observe", Effect::read, {"browser"}), {}},
      {"browser and computer in order", definition("w", Effect::write, {"browser", "computer"}),
       {"graphical", "computer"}},
      {"a domain once", definition("w", Effect::write, {"browser", "browser"}), {"graphical"}},
      {"unknown text for a writer", definition("w", Effect::write, {"network", "files"}), {"process", "files"}},
      {"unknown text for a reader", definition("r", Effect::read, {"network", "files"}), {"files"}},
      {"mcp servers", definition("m", Effect::read, {"mcp:github", "mcp", "mcp:"}), {"mcp:github", "mcp", "mcp:"}},
      {"too short for a server", definition("m", Effect::write, {"mcp"}), {"mcp"}},
      {"isolated browser", definition("b", Effect::write, {"browser_isolated"}), {"browser_isolated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domains(c.tool), c.domains);
  }
}

TEST(ResourceDomains, Conflicts) {
  struct Case {
    const char* a;
    const char* b;
    bool excludes;
  };
  // The process domain excludes the file and screen domains but not the mcp ones, so a shell
  // command and a server call may overlap. A domain the table does not know excludes nothing, not
  // even itself.
  const Case cases[] = {
      {"files", "files", true},          {"files", "process", true},       {"files", "graphical", false},
      {"process", "graphical", true},    {"process", "computer", true},    {"process", "browser_isolated", true},
      {"graphical", "computer", true},   {"graphical", "browser_isolated", false},
      {"browser_isolated", "browser_isolated", true},
      {"mcp", "mcp", true},              {"mcp", "mcp:a", true},           {"mcp:a", "mcp:a", true},
      {"mcp:a", "mcp:b", false},         {"process", "mcp", false},        {"process", "mcp:a", false},
      {"files", "mcp:a", false},         {"unknown", "unknown", false},    {"unknown", "process", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Each pair is asked both ways round, because a claim may be the holder or the newcomer and
    // the answer must not depend on which.
    EXPECT_EQ(conflict(c.a, c.b), c.excludes);
    EXPECT_EQ(conflict(c.b, c.a), c.excludes);
  }
  // The list includes the domain itself, which is what makes two claims on the same domain exclude
  // each other. A single server's list holds itself and the wide mcp domain, but no other server.
  EXPECT_EQ(conflicts("process"), (Strings{"files", "graphical", "computer", "browser_isolated", "process"}));
  EXPECT_EQ(conflicts("mcp:x"), (Strings{"mcp:x", "mcp"}));
  EXPECT_TRUE(conflicts("elsewhere").empty());
}

// A claim's guard shares ownership of its table (shared_from_this), which a table built on the
// stack does not have.
static_assert(!std::is_default_constructible_v<Locks>, "a lock table is made only by Locks::create");

// GoogleTest builds a new fixture for each test, so every test starts with an empty table. The
// runtime is declared before the table and is therefore destroyed after it.
class LocksTest : public ::testing::Test {
 protected:
  async::Runtime runtime{async::RuntimeOptions{.threads = 4}};
  std::shared_ptr<Locks> locks = Locks::create();

  // A claim granted now (it must not wait).
  Held hold(const ToolDefinition& tool) {
    auto held = fakes::run(runtime, locks->claim(tool, async::CancellationToken()));
    // The first check is for a claim that failed, the second for the empty optional that a tool
    // without domains gets. Pass a tool that claims at least one domain, since the guard is then
    // moved out of both layers. These are EXPECT checks because ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(held);
    EXPECT_TRUE(*held);
    return std::move(**held);
  }

  // Starts a claim on its own task and waits until it has taken its ticket, so that tickets are
  // handed out in the order of these calls.
  async::JoinHandle<Result<std::optional<Held>>> queue(const ToolDefinition& tool,
                                                       async::CancellationToken token = {}) {
    // Comparing with the count from before the spawn works while no other claim joins or leaves
    // the queue. The claim must also have something to wait for, because one granted at once does
    // not stay in the count.
    const std::size_t before = locks->waiting();
    auto handle = async::spawn(runtime.executor(), locks->claim(tool, token));
    EXPECT_TRUE(eventually([&] { return locks->waiting() == before + 1; }));
    return handle;
  }
};

// These three form a chain: files conflicts with process, and process with the graphical domain of
// the click tool, but files and graphical are free of each other. The tests use this to tell a
// wait caused by a holder from one caused by an earlier ticket.
const ToolDefinition kFiles = definition("edit", Effect::write, {"files"});
const ToolDefinition kProcess = definition("shell", Effect::write, {"process"});
const ToolDefinition kScreen = definition("click", Effect::write, {"browser"});

TEST_F(LocksTest, ToolsWithoutDomainsNeverWait) {
  Held process = hold(kProcess);
  auto independent = definition("peek", Effect::read, {"files"});
  independent.independent_read = true;
  // The process guard is still held and would block a files claim. The independent read succeeds
  // anyway, with an empty optional instead of a guard.
  auto none = fakes::run(runtime, locks->claim(independent, async::CancellationToken()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(locks->busy(independent));
}

TEST_F(LocksTest, AWaitingTicketHoldsBackLaterConflictingClaims) {
  Held screen = hold(kScreen);
  // With nobody waiting, busy() depends on the holders alone: graphical leaves files free and
  // blocks process.
  EXPECT_FALSE(locks->busy(kFiles));
  EXPECT_TRUE(locks->busy(kProcess));

  auto process = queue(kProcess);  // waits for the screen
  // Files do not conflict with the held screen, only with the waiting process claim.
  EXPECT_TRUE(locks->busy(kFiles));
  auto files = queue(kFiles);

  { Held released = std::move(screen); }
  auto granted = process.join_blocking(std::chrono::seconds(30));
  // The checks peel the layers in order: the join timed out, the task threw, the claim failed, or
  // it gave no guard. Each has to pass before the next may be read.
  ASSERT_TRUE(granted && granted->ok() && granted->value() && *granted->value());
  EXPECT_EQ(locks->holders("process"), 1u);
  // The files claim is now first in the queue, but the process guard just granted conflicts with
  // it, so it moves from waiting behind a ticket to waiting for a holder.
  EXPECT_FALSE(files.finished());
  EXPECT_EQ(locks->waiting(), 1u);

  { auto released = std::move(granted->value()); }
  // Releasing the process guard is enough to grant the files claim; nothing has to ask for it
  // again.
  auto second = files.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(second && second->ok() && second->value() && *second->value());
  EXPECT_EQ(locks->holders("files"), 1u);
  EXPECT_EQ(locks->holders("process"), 0u);
}

TEST_F(LocksTest, ThreeClaimsOnFilesAndProcessAreGrantedInTicketOrder) {
  Held first = hold(kFiles);
  // Both queued claims conflict with the files guard, so its release unblocks the two at once.
  // Ticket order then has to choose process, and the later files claim must go on waiting.
  auto second = queue(kProcess);
  auto third = queue(kFiles);
  { Held released = std::move(first); }
  auto granted = second.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(granted && granted->ok() && granted->value());
  EXPECT_FALSE(third.finished());
  { auto released = std::move(granted->value()); }
  auto last = third.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(last && last->ok() && last->value());
}

TEST_F(LocksTest, CancelledWaitLeavesNoTraceAndFreesThoseBehindIt) {
  Held screen = hold(kScreen);
  async::CancellationToken token;
  // The token belongs to the process claim alone, so cancelling it must not touch the files claim
  // queued next.
  auto process = queue(kProcess, token);
  auto files = queue(kFiles);  // free of the screen, held back only by the process ticket
  token.cancel();
  auto cancelled = process.join_blocking(std::chrono::seconds(30));
  // Cancellation comes back as an error in the claim's result, not as an exception, so the task
  // itself counts as ok.
  ASSERT_TRUE(cancelled && cancelled->ok());
  ASSERT_FALSE(cancelled->value());
  EXPECT_EQ(cancelled->value().error().message, "Run cancelled");
  // The screen is still held here. The files claim is granted because the cancelled ticket has
  // left the queue, not because a guard was released.
  auto granted = files.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(granted && granted->ok() && granted->value() && *granted->value());
  EXPECT_EQ(locks->waiting(), 0u);
  EXPECT_EQ(locks->holders("process"), 0u);
}

TEST_F(LocksTest, McpExcludesEveryServerAndServersRunSideBySide) {
  const auto github = definition("gh", Effect::write, {"mcp:github"});
  const auto slack = definition("sl", Effect::write, {"mcp:slack"});
  const auto all = definition("mcp_admin", Effect::write, {"mcp"});
  Held a = hold(github);
  Held b = hold(slack);  // a different server: granted at once
  // The wide claim conflicts with both servers and has to outlast both guards.
  auto wide = queue(all);
  EXPECT_TRUE(locks->busy(github));  // held back by the waiting mcp claim
  { Held released = std::move(a); }
  // One release is not enough: the slack guard still excludes mcp.
  EXPECT_FALSE(wide.finished());
  { Held released = std::move(b); }
  auto granted = wide.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(granted && granted->ok() && granted->value() && *granted->value());
  EXPECT_EQ(locks->holders("mcp"), 1u);
}

TEST_F(LocksTest, EndClaimsCountHoldersAndIgnoreConflicts) {
  Held files = hold(kFiles);
  // An end claim is returned directly, without a task to await, even though the files domain is
  // already held. Its domains are the union over the given tools in order of first appearance:
  // shell gives process, run has no resources and gives process again, and edit adds files.
  Held end = locks->claim_end({kProcess, definition("run", Effect::write, {}), kFiles});
  EXPECT_TRUE(end.end_claim());
  EXPECT_EQ(end.domains(), (Strings{"process", "files"}));
  EXPECT_EQ(locks->holders("process"), 1u);
  // Two holders of files at once, which ordinary claims could never reach: the guard from hold()
  // and the end claim.
  EXPECT_EQ(locks->holders("files"), 2u);
  EXPECT_EQ(locks->end_claims(), 1u);
  { Held released = std::move(end); }
  EXPECT_EQ(locks->end_claims(), 0u);
  EXPECT_EQ(locks->holders("process"), 0u);
  // Releasing the end claim takes away its own share of the count and leaves the ordinary files
  // guard in place.
  EXPECT_EQ(locks->holders("files"), 1u);
}

// A wait for the end claims of a mark ends once each claim made up to it is released, whatever
// claims come later; with none held it ends at once, and a cancelled one answers false.
TEST_F(LocksTest, AWaitForEndClaimsEndsWithTheClaimsItsMarkCounted) {
  EXPECT_TRUE(fakes::run(runtime, locks->end_claims_released(locks->end_mark(), {})));
  // An end claim over no tools holds no domain but still counts as made, so a wait can depend on
  // it.
  Held first = locks->claim_end({});
  Held second = locks->claim_end({kFiles});
  // The mark is a snapshot with two claims made and none released. The claim made later falls
  // outside it.
  const auto mark = locks->end_mark();
  EXPECT_EQ(mark.made, 2u);
  EXPECT_EQ(mark.released, 0u);
  auto waiting = async::spawn(runtime.executor(), locks->end_claims_released(mark, {}));
  ASSERT_TRUE(eventually([&] { return locks->end_waiting() == 1; }));
  // This guard stays alive to the end of the test, so the first wait has to finish while an end
  // claim is still held.
  Held later = locks->claim_end({});
  { Held released = std::move(second); }
  // The guards are released out of order, newest first. One release out of the two counted by the
  // mark must not end the wait.
  EXPECT_EQ(locks->end_mark().released, 1u);
  EXPECT_EQ(locks->end_waiting(), 1u);
  { Held released = std::move(first); }
  auto joined = waiting.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_TRUE(joined->value());
  EXPECT_EQ(locks->end_waiting(), 0u);

  async::CancellationToken token;
  // The new mark includes the claim that is still held, so this wait can end here through the
  // token alone.
  auto cancelled = async::spawn(runtime.executor(), locks->end_claims_released(locks->end_mark(), token));
  ASSERT_TRUE(eventually([&] { return locks->end_waiting() == 1; }));
  token.cancel();
  auto given_up = cancelled.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(given_up && given_up->ok());
  EXPECT_FALSE(given_up->value());
  EXPECT_EQ(locks->end_claims(), 1u);  // `later` is still held
}

// Many tasks on a multi-threaded executor: conflicting claims are granted one at a time and in
// the order of their tickets.
TEST_F(LocksTest, ConflictingClaimsAreGrantedInArrivalOrderUnderConcurrency) {
  constexpr int kClaims = 24;
  for (int round = 0; round < 20; ++round) {
    // The gate conflicts with both tools used below, so all 24 claims are queued before the first
    // one can be granted.
    Held gate = hold(kProcess);
    auto order = std::make_shared<std::vector<int>>();
    auto mutex = std::make_shared<std::mutex>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlap = std::make_shared<std::atomic<bool>>(false);
    std::vector<async::JoinHandle<void>> claims;
    for (int i = 0; i < kClaims; ++i) {
      // Alternate the domains: every one of them conflicts with process, files with files.
      const ToolDefinition& tool = i % 3 == 0 ? kProcess : kFiles;
      // Claims are queued one by one, which makes the loop index equal to the ticket order that is
      // checked at the end.
      const std::size_t before = locks->waiting();
      // The lambda captures nothing and takes its state as parameters. A coroutine copies its
      // parameters into its own frame, whereas captures would stay in the temporary lambda object
      // and be gone once the task is suspended.
      claims.push_back(async::spawn(runtime.executor(),
                                    [](std::shared_ptr<Locks> l, ToolDefinition t, int index, auto granted,
                                       auto granted_mutex, auto holding, auto overlapped) -> async::Task<void> {
                                      auto held = co_await l->claim(t, async::CancellationToken());
                                      // fetch_add returns the value from before the addition, so
                                      // anything but 0 means another claim is inside. The guard is
                                      // a local of the coroutine and outlives the matching
                                      // fetch_sub.
                                      if (holding->fetch_add(1) != 0) overlapped->store(true);
                                      {
                                        std::lock_guard lock(*granted_mutex);
                                        granted->push_back(index);
                                      }
                                      holding->fetch_sub(1);
                                    }(locks, tool, i, order, mutex, inside, overlap)));
      ASSERT_TRUE(eventually([&] { return locks->waiting() == before + 1; }));
    }
    { Held released = std::move(gate); }
    for (auto& claim : claims) ASSERT_TRUE(claim.join_blocking(std::chrono::seconds(30)));
    // Since each pair of these claims conflicts, process with files as well as files with files,
    // even one overlap is an error.
    EXPECT_FALSE(overlap->load());
    std::vector<int> expected;
    for (int i = 0; i < kClaims; ++i) expected.push_back(i);
    ASSERT_EQ(*order, expected) << "round " << round;
    // The guards are destroyed before their tasks complete, so after the joins the table must be
    // empty again for the next round.
    EXPECT_EQ(locks->waiting(), 0u);
    EXPECT_EQ(locks->holders("process"), 0u);
    EXPECT_EQ(locks->holders("files"), 0u);
  }
}

// Claims on different servers interleave freely with each other but never with an mcp claim.
TEST_F(LocksTest, ServersAndMcpUnderConcurrency) {
  const ToolDefinition tools[] = {definition("a", Effect::write, {"mcp:a"}), definition("b", Effect::write, {"mcp:b"}),
                                  definition("all", Effect::write, {"mcp"})};
  auto servers = std::make_shared<std::atomic<int>>(0);
  auto wide = std::make_shared<std::atomic<int>>(0);
  auto violated = std::make_shared<std::atomic<bool>>(false);
  std::vector<async::JoinHandle<void>> claims;
  // That makes 50 claims of each kind. They are spawned without waiting for tickets, so their
  // arrival order is left open and the test checks exclusion alone.
  for (int i = 0; i < 150; ++i) {
    const int kind = i % 3;
    claims.push_back(async::spawn(
        runtime.executor(),
        [](std::shared_ptr<Locks> l, ToolDefinition t, bool is_wide, auto in_servers, auto in_wide,
           auto broken) -> async::Task<void> {
          auto held = co_await l->claim(t, async::CancellationToken());
          if (is_wide) {
            // A wide claim must find neither another wide one nor a server inside.
            if (in_wide->fetch_add(1) != 0 || in_servers->load() != 0) broken->store(true);
            in_wide->fetch_sub(1);
          } else {
            // Each side adds itself before it looks at the other's counter, so when two claims
            // overlap, the one that adds second sees the first. Two servers inside together are
            // allowed and are not reported.
            in_servers->fetch_add(1);
            if (in_wide->load() != 0) broken->store(true);
            in_servers->fetch_sub(1);
          }
        }(locks, tools[kind], kind == 2, servers, wide, violated)));
  }
  for (auto& claim : claims) ASSERT_TRUE(claim.join_blocking(std::chrono::seconds(30)));
  EXPECT_FALSE(violated->load());
  EXPECT_EQ(locks->waiting(), 0u);
}

}  // namespace
}  // namespace kovra::agent_core::resources
