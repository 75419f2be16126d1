// Inspections keep the plan table short on a clock of the test's own: each new plan takes the
// plans older than half an hour away with their staging folders, and leaves the younger ones.

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/studios/package_inspect.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/method_test_support.hpp"
#include "support/studio_archives.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

struct InspectPlans : ::testing::Test, runtime::testing::MethodFixture {
  InspectPlans() { ts::write_archive(package, ts::package_entries(ts::minimal_studio())); }

  std::string inspect() {
    auto view = runtime.block_on(inspect_package(service, services, package.string()));
    if (!view) return "failed: " + view.error().message;
    return std::string(view->at("plan").as_string());
  }
  bool staged(const std::string& plan) const {
    return fs::exists(service->root / ".staging" / ("file-" + plan) / "package.qxstudio");
  }
  std::size_t plans() {
    std::lock_guard held(service->install_plans.lock);
    return service->install_plans.plans.size();
  }

  fs::path package = dir.path() / "notes.qxstudio";
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<StudioService> service = std::make_shared<StudioService>(dir.path(), nullptr, clock);
};

TEST_F(InspectPlans, ANewPlanTakesAwayOnlyThePlansPastHalfAnHour) {
  const std::string first = inspect();
  clock->advance(29min);
  const std::string second = inspect();
  EXPECT_TRUE(staged(first));  // 29 minutes old: fresh
  clock->advance(2min);
  EXPECT_EQ(plans(), 2u);  // nothing expires until a plan is made
  const std::string third = inspect();
  EXPECT_FALSE(staged(first));  // 31 minutes old: gone with its folder
  EXPECT_TRUE(staged(second));
  EXPECT_TRUE(staged(third));
  EXPECT_EQ(plans(), 2u);
}

}  // namespace
}  // namespace kovra::runtime::studios
