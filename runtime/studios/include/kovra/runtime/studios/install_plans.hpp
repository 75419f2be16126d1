#pragma once
// Install plans: a package copied into a private staging folder and checked there, waiting for the
// person to confirm it. Plans live in memory only; those never installed expire after 30 minutes
// on the monotonic clock, and go only when a new plan is made, so a stale plan still installs.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::studios {

inline constexpr std::chrono::seconds kPlanLifetime{1800};

struct InstallPlan {
  std::string id;
  // <root>/.staging/file-<id> or github-<id>
  std::filesystem::path staging_dir;
  // package.qxstudio in the staging folder: the checked package the install reads.
  std::filesystem::path package_file;
  // Where the package came from; stored with the install.
  json::Value source;
  async::Instant created;
};

struct PlanTable {
  std::mutex lock;
  std::map<std::string, InstallPlan> plans;
};

// Whether a plan made at `created` has outlived its time at `now`. Exactly 1800 s is still fresh,
// and a clock that reads earlier than `created` counts as no age at all.
bool plan_expired(async::Instant created, async::Instant now);

// Drops the plans expired at `now` and removes their staging folders, best effort: a folder that
// is gone is fine, any other failure is logged as "studio_cleanup_deferred" and the plan goes all
// the same. Runs under the table's lock, so a concurrent install finds a plan whole or not at all.
void expire_plans(PlanTable& table, async::Instant now);

// Records `plan` (a new plan: expired ones were dropped first).
void record_plan(PlanTable& table, InstallPlan plan);

// Takes the plan out of the table, or none when it is unknown (never made, installed or expired).
std::optional<InstallPlan> take_plan(PlanTable& table, const std::string& id);

}  // namespace kovra::runtime::studios
