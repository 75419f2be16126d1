// The end of the device session and the device services' clean-up: what they cancel, drop and
// clear, the process clean-up hold of the owner run, and their time limits on a hand-moved clock;
// and the release of the device by a cloud run, which that run never owns again.

#include <gtest/gtest.h>

#include <thread>

#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/device_tools/load_profile.hpp"
#include "kovra/runtime/device_tools/run_operations.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/tools_computer/local_computer.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::device_tools {
namespace {

using namespace std::chrono_literals;
using services::AdmissionKey;
using testing::MethodFixture;

struct CleanupFixture : MethodFixture {
  CleanupFixture() { services->hosting->clock = time; }

  OperationContext context() { return OperationContext{services, subsystems->device_tools}; }
  DeviceToolsState& state() { return *subsystems->device_tools; }

  void lend(std::uint64_t generation = 5) {
    std::lock_guard guard(state().profile_lock);
    state().profile = DeviceToolsProfile{"actor-1", "host-1", generation, {}};
  }
  void own(const std::string& cloud_run) {
    std::lock_guard guard(state().owner_lock);
    state().owner = cloud_run;
  }
  std::optional<std::string> owner() {
    std::lock_guard guard(state().owner_lock);
    return state().owner;
  }
  bool lent() {
    std::lock_guard guard(state().profile_lock);
    return state().profile.has_value();
  }
  std::vector<std::string> holds() { return rows("SELECT invocation_id FROM invocation_resource_holds"); }

  // A call of another run that uses `key` until the claim is dropped.
  std::shared_ptr<services::DeviceResources::Claim> occupy(AdmissionKey key) {
    return services->hosting->devices->try_claim("cloud:other", {std::move(key)}).claim;
  }

  // Runs `task` past `limit` of the clock, once it waits on `timers` timers, the limit's among
  // them: the work starts before the limit's timer and may schedule one of its own first, and a
  // limit scheduled after the clock moved would be due a whole limit later.
  template <class T>
  std::optional<async::Joined<Result<T>>> overdue(async::Task<Result<T>> task, std::size_t timers,
                                                  async::Duration limit) {
    const auto due = time->now() + limit;
    auto running = async::spawn(runtime.executor(), std::move(task));
    EXPECT_TRUE(time->wait_for_sleeper_at(due));
    EXPECT_TRUE(time->wait_for_sleepers(timers));
    time->advance(limit);
    return running.join_blocking(std::chrono::seconds(30));
  }

  // Waits until no task holds the device tools state any more (an abandoned clean-up ended).
  bool settled() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (subsystems->device_tools.use_count() > 1) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
};

std::string failure(const Result<void>& outcome) { return outcome ? std::string() : outcome.error().message; }

TEST(DeviceCleanup, EndingTheSessionsCancelsDropsAndFreesTheDevice) {
  struct Case {
    std::string name;
    bool reset;  // reset_binding rather than end_sessions
    bool lent;
    std::optional<std::string> owner;
  };
  const std::vector<Case> cases = {
      {"a reset with nothing lent still ends what runs", true, false, std::nullopt},
      {"a reset drops the profile and frees the owner", true, true, "cr1"},
      {"ending the sessions keeps the profile", false, true, "cr1"},
      {"without an owner no hold is written", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    if (c.lent) f.lend();
    if (c.owner) f.own(*c.owner);
    async::CancellationToken token;
    auto slot = std::make_shared<services::AnswerSlot>();
    {
      std::lock_guard running(f.state().running_lock);
      f.state().running.emplace("inv-1", RunningInvocation{"cr1", token});
    }
    {
      std::lock_guard approvals(f.state().approvals_lock);
      f.state().approvals.emplace("inv-2", slot);
    }
    auto outcome = f.runtime.block_on(c.reset ? reset_binding(f.context()) : end_sessions(f.context()));
    EXPECT_EQ(failure(outcome), "") << c.name;
    EXPECT_TRUE(token.is_cancelled()) << c.name;
    EXPECT_TRUE(slot->answer().has_value()) << c.name << ": the approval's waiter is still waiting";
    EXPECT_TRUE(f.state().approvals.empty()) << c.name;
    // The runner removes its own entry once the invocation ends.
    EXPECT_EQ(f.state().running.size(), 1U) << c.name;
    EXPECT_EQ(f.lent(), c.lent && !c.reset) << c.name;
    EXPECT_EQ(f.owner(), std::nullopt) << c.name;
    EXPECT_TRUE(f.holds().empty()) << c.name;
  }
}

TEST(DeviceCleanup, AnOverdueCloseKeepsTheOwnerAndItsHoldUntilALaterOneEnds) {
  CleanupFixture f;
  f.lend();
  f.own("cr1");
  // Someone else closing the packages keeps them from closing now.
  auto packages = f.runtime.block_on(f.state().packages_lock.hold());
  auto ended = f.overdue(reset_binding(f.context()), 1, kSessionCloseLimit);
  ASSERT_TRUE(ended && ended->ok());
  EXPECT_EQ(failure(ended->value()), "deadline has elapsed");
  EXPECT_FALSE(f.lent());
  EXPECT_EQ(f.owner(), std::optional<std::string>("cr1"));
  EXPECT_EQ(f.holds(), std::vector<std::string>{"process-cleanup:cr1"});
  // The exit does not wait longer for them either: it reports the close unconfirmed.
  auto exiting = async::spawn(f.runtime.executor(), close_at_exit(f.context()));
  ASSERT_TRUE(f.time->wait_for_sleepers(2));
  f.time->advance(kSessionCloseLimit);
  auto exited = exiting.join_blocking(std::chrono::seconds(30));
  ASSERT_TRUE(exited && exited->ok());
  EXPECT_FALSE(exited->value());
  packages.release();
  EXPECT_EQ(failure(f.runtime.block_on(end_sessions(f.context()))), "");
  EXPECT_EQ(f.owner(), std::nullopt);
  EXPECT_TRUE(f.holds().empty());
}

TEST(DeviceCleanup, TheDeviceServicesAreClearedWithinTheirLimit) {
  // What another run does meanwhile: nothing, keeps the shared screen, or runs without it (it still
  // shares the browser worker); `mine`: the run cleaned up used the screen itself.
  enum class Other { none, screen, running, running_mine };
  struct Case {
    std::string name;
    std::optional<std::string> run;
    Other other;
    std::optional<AdmissionKey> busy;
    bool confirmed;
  };
  const auto display = AdmissionKey::display();
  const auto browser = AdmissionKey::browser("dedicated");
  const std::vector<Case> cases = {
      {"everything, nothing in use", std::nullopt, Other::none, std::nullopt, true},
      {"everything waits for the display", std::nullopt, Other::none, display, false},
      {"everything waits for the dedicated browser", std::nullopt, Other::screen, browser, false},
      {"a run alone waits for the display", "r1", Other::none, display, false},
      {"a run alone waits for the dedicated browser", "r1", Other::none, browser, false},
      {"a run beside one keeping the screen leaves the browser", "r1", Other::screen, browser, true},
      {"a run beside one keeping the screen leaves the display", "r1", Other::screen, display, true},
      {"a run beside another running one leaves the browser", "r1", Other::running, browser, true},
      {"a run beside another running one leaves the display it never used", "r1", Other::running, display, true},
      // Its release gives the screen back, so it waits for the display, and only for it.
      {"a run that used the screen beside another one holds the display", "r1", Other::running_mine, display, false},
      {"a run that used the screen beside another one leaves the browser", "r1", Other::running_mine, browser, true},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    f.services->computer = tools_computer::LocalComputer::make(f.runtime.blocking_executor());
    f.activate("r1");
    if (c.other != Other::none) f.activate("r2");
    if (c.other == Other::screen) f.activate("r2").computer = async::CancellationToken();
    if (c.other == Other::running_mine) f.activate("r1").computer = async::CancellationToken();
    auto claim = c.busy ? f.occupy(*c.busy) : nullptr;
    ASSERT_EQ(claim != nullptr, c.busy.has_value()) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(failure(f.runtime.block_on(clear(f.context(), c.run))), "") << c.name;
    } else {
      auto cleared = f.overdue(clear(f.context(), c.run), 1, kDeviceClearLimit);
      ASSERT_TRUE(cleared && cleared->ok()) << c.name;
      EXPECT_EQ(failure(cleared->value()), "Device cleanup is unconfirmed") << c.name;
    }
    claim.reset();
    EXPECT_TRUE(f.settled()) << c.name;
    // The clean-up gave back whatever it held: the next call gets the display and the browser.
    EXPECT_TRUE(f.services->hosting->devices->try_claim("cloud:next", {display, browser}).claim) << c.name;
  }
}

TEST(DeviceCleanup, RevokingTheDeviceDropsTheProfileWhateverItsCleanupDoes) {
  struct Case {
    std::string name;
    bool close_overdue;
    std::optional<AdmissionKey> busy;
    std::string failure;
    async::Duration limit;  // when it fails
  };
  const std::vector<Case> cases = {
      {"nothing lent out", false, std::nullopt, "", {}},
      // The stop of what the sessions run counts against the withdrawal's limit too.
      {"the sessions do not close in time", true, std::nullopt, "Device cleanup is unconfirmed", kDeviceClearLimit},
      {"the display is not given up in time", false, AdmissionKey::display(), "Device cleanup is unconfirmed",
       kDeviceClearLimit},
  };
  for (const auto& c : cases) {
    CleanupFixture f;
    f.lend();
    f.own("cr1");
    auto claim = c.busy ? f.occupy(*c.busy) : nullptr;
    std::optional<async::AsyncMutex::Guard> packages;
    if (c.close_overdue) packages.emplace(f.runtime.block_on(f.state().packages_lock.hold()));
    auto revoking = transport::dispatch(f.services, f.subsystems, "device.revoke", json::Object{});
    Result<json::Value> revoked = Error::coded("test", "not run");
    if (c.failure.empty()) {
      revoked = f.runtime.block_on(std::move(revoking));
    } else {
      // The withdrawal's own limit and, when the close hangs, the close's.
      auto ended = f.overdue(std::move(revoking), c.close_overdue ? 2 : 1, c.limit);
      ASSERT_TRUE(ended && ended->ok()) << c.name;
      revoked = ended->value();
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(revoked) << c.name << ": " << revoked.error().message;
      EXPECT_EQ(json::to_string(*revoked), R"({"revoked":true})") << c.name;
      EXPECT_EQ(f.owner(), std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(revoked) << c.name;
      EXPECT_EQ(revoked.error().message, c.failure) << c.name;
    }
    EXPECT_FALSE(f.lent()) << c.name;
    // Let go, the abandoned clean-up finishes what it started.
    packages.reset();
    claim.reset();
    EXPECT_TRUE(f.settled()) << c.name;
  }
}

// A release, by the owner or by a run whose calls are still on their way, leaves the run released
// with the device's journal: the next start remembers it, and which runs owned the device.
TEST(DeviceRelease, AReleasedRunStaysReleasedAcrossAStart) {
  CleanupFixture f;
  f.lend();
  f.own("cr1");
  const auto releasing = [&](const std::string& run) {
    auto released = f.runtime.block_on(release_device(f.context(), run, f.time));
    EXPECT_TRUE(released) << released.error().message;
    return released && *released;
  };
  EXPECT_FALSE(releasing("cr2"));
  EXPECT_EQ(f.owner(), std::optional<std::string>("cr1"));
  EXPECT_TRUE(releasing("cr1"));
  EXPECT_FALSE(releasing("cr1"));
  EXPECT_EQ(f.owner(), std::nullopt);
  EXPECT_EQ(f.rows("SELECT cloud_run_id FROM device_released_runs ORDER BY rowid"),
            (std::vector<std::string>{"cr2", "cr1"}));

  // As many runs the device never knew as it remembers: cr2 goes, cr1 owned the device and stays,
  // also for the next start.
  for (std::size_t i = 0; i < kReleasedRunsKept; ++i) EXPECT_FALSE(releasing("unknown-" + std::to_string(i)));
  DeviceToolsState next;
  {
    auto guard = lock_for_test(*f.services->store);
    ASSERT_TRUE(load_released_runs(guard, next));
  }
  EXPECT_TRUE(is_released(next, "cr1"));
  EXPECT_FALSE(is_released(next, "cr2"));
  EXPECT_TRUE(is_released(next, "unknown-0"));
  EXPECT_FALSE(is_released(next, "cr3"));
  const auto rows = f.rows("SELECT count(*) FROM device_released_runs");
  EXPECT_EQ(rows, std::vector<std::string>{std::to_string(kReleasedRunsKept + 1)});
  {
    std::lock_guard guard(next.owner_lock);
    next.released.apply(next.released.remember("unknown-more", false));
  }
  EXPECT_TRUE(is_released(next, "cr1"));
  EXPECT_FALSE(is_released(next, "unknown-0"));
}

// A release whose memory cannot be written fails with nothing changed: the owner keeps the device
// and its work, the run is not remembered here while the next start would not know it, and the
// release repeated once the database takes it goes through.
TEST(DeviceRelease, AReleaseTheDatabaseRefusesChangesNothing) {
  CleanupFixture f;
  f.lend();
  f.own("cr1");
  f.exec("CREATE TRIGGER refuse BEFORE INSERT ON device_released_runs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto refused = f.runtime.block_on(release_device(f.context(), "cr1", f.time));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("disk full"), std::string::npos) << refused.error().message;
  EXPECT_EQ(f.owner(), std::optional<std::string>("cr1"));
  EXPECT_FALSE(is_released(f.state(), "cr1"));
  EXPECT_TRUE(f.rows("SELECT cloud_run_id FROM device_released_runs").empty());

  f.exec("DROP TRIGGER refuse");
  auto released = f.runtime.block_on(release_device(f.context(), "cr1", f.time));
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_TRUE(*released);
  EXPECT_TRUE(is_released(f.state(), "cr1"));
  EXPECT_EQ(f.owner(), std::nullopt);
}

// A run whose calls reached the device is kept among the runs that owned it, however its release
// comes: by a process that never saw it own the device (a start in between), where only its
// admitted call's row says so, or before its call, which was refused and came all the same. Runs
// the device never knew, released as many as it keeps of them, push out neither; a run not
// remembered as released is not made one by a refused call.
TEST(DeviceRelease, ARunWhoseCallsCameIsKeptAmongTheOwners) {
  CleanupFixture f;
  f.lend();
  f.exec("INSERT INTO metadata(key,value) VALUES('remote_account','actor-1') "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  f.exec("INSERT INTO device_invocations VALUES('i1','fp','actor-1','cr-admitted','{}','finished','{}','t')");
  f.exec("INSERT INTO device_invocations VALUES('i2','fp','actor-0','cr-elsewhere','{}','finished','{}','t')");
  const auto releasing = [&](const std::string& run) {
    auto released = f.runtime.block_on(release_device(f.context(), run, f.time));
    EXPECT_TRUE(released) << released.error().message;
    return released && *released;
  };
  const auto keeping = [&](const std::string& run) {
    auto kept = f.runtime.block_on(keep_among_owners(f.context(), run));
    EXPECT_TRUE(kept) << kept.error().message;
  };
  EXPECT_FALSE(releasing("cr-admitted"));
  EXPECT_FALSE(releasing("cr-elsewhere"));
  EXPECT_FALSE(releasing("cr-refused"));
  keeping("cr-refused");
  keeping("cr-never-released");
  for (std::size_t i = 0; i < kReleasedRunsKept; ++i) EXPECT_FALSE(releasing("unknown-" + std::to_string(i)));

  DeviceToolsState next;
  {
    auto guard = lock_for_test(*f.services->store);
    ASSERT_TRUE(load_released_runs(guard, next));
  }
  for (auto* state : {&f.state(), &next}) {
    EXPECT_TRUE(is_released(*state, "cr-admitted"));
    EXPECT_TRUE(is_released(*state, "cr-refused"));
    EXPECT_FALSE(is_released(*state, "cr-elsewhere")) << "another account's call";
    EXPECT_FALSE(is_released(*state, "cr-never-released"));
  }
}

// The memory of released runs over orders of releases, as the relay may send them: which runs it
// still holds at the end. `N` stands for that many runs of their own.
TEST(ReleasedRunsMemory, KeepsTheNewestPlaceOfEachRunAndTheRunsThatOwnedTheDevice) {
  struct Step {
    std::string run;       // released; "" for `count` runs never seen before
    bool owns = false;     // the run holds the device at its release
    std::size_t count = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    std::vector<std::string> forgotten;
  };
  const std::size_t n = kReleasedRunsKept;
  const Case cases[] = {
      {"a release moves its run to the newest place",
       {{"y1"}, {"", false, n - 2}, {"y1"}, {"", false, 2}},
       {"y1", "fresh-0-1"},
       {"fresh-0-0"}},
      {"without a second release the oldest goes", {{"y1"}, {"", false, n}}, {"fresh-0-0"}, {"y1"}},
      {"runs the device never knew do not push out one that owned it",
       {{"o1", true}, {"", false, 2 * n}},
       {"o1", "fresh-0-" + std::to_string(2 * n - 1)},
       {"fresh-0-" + std::to_string(n - 1)}},
      {"one that owned it stays among those that did when released again without owning it",
       {{"o1", true}, {"o1"}, {"", false, n + 1}},
       {"o1"},
       {"fresh-0-0"}},
      {"one released before it took the device, then as its owner, joins those that owned it",
       {{"r1"}, {"r1", true}, {"", false, n}},
       {"r1"},
       {}},
      {"runs that owned it push out the oldest of them only",
       {{"k1"}, {"o1", true}, {"o2", true}, {"", true, n - 1}},
       {"k1", "o2"},
       {"o1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleasedRuns memory;
    std::size_t bulk = 0;
    const auto release = [&](const std::string& run, bool owns) { memory.apply(memory.remember(run, owns)); };
    for (const auto& step : c.steps) {
      if (!step.run.empty()) {
        release(step.run, step.owns);
        continue;
      }
      for (std::size_t i = 0; i < step.count; ++i) {
        release("fresh-" + std::to_string(bulk) + "-" + std::to_string(i), step.owns);
      }
      ++bulk;
    }
    for (const auto& run : c.kept) EXPECT_TRUE(memory.contains(run)) << run;
    for (const auto& run : c.forgotten) EXPECT_FALSE(memory.contains(run)) << run;
  }
}

}  // namespace
}  // namespace kovra::runtime::device_tools
