#pragma once
// The Studio core idle reaper's pass: which connected Studio cores have been idle long enough to
// be stopped. The pass reads the MCP catalog's listing and the Studio cores' usage table; the
// task around it (a 60-second tick, the catalog's disconnect and the `studio.core.changed`
// event) drives it with those services.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::services::studio {

using Clock = std::chrono::steady_clock;

inline constexpr Clock::duration kReaperTick = std::chrono::seconds(60);
inline constexpr Clock::duration kIdleLimit = std::chrono::seconds(600);
// A Studio core is the MCP server whose id is this prefix followed by the install id.
inline constexpr std::string_view kCorePrefix = "studio-";

// How a Studio core is being used: the one record per install that the Studio service counts calls
// in and the reaper reads. Counters are of calls in progress and never go below 0.
struct CoreUsage {
  // Set when the record is made and at every call's entry and exit and page report.
  Clock::time_point last_use;
  std::uint64_t active = 0;
  // Calls made on behalf of a run (the agent).
  std::uint64_t from_run = 0;
  // Calls of actions that write.
  std::uint64_t writes = 0;
  // While a page of the Studio is open its core keeps running.
  bool page_open = false;
  // Replacements that have claimed the core (its stores, package or access rules are being
  // changed): a run's call is refused meanwhile.
  std::uint32_t replacing = 0;
};

class CoreUsageTable {
 public:
  // The install's record, created as just used when it has none.
  CoreUsage& at(const std::string& install_id, Clock::time_point now);
  // The install's record when it has one; nothing is created.
  const CoreUsage* find(const std::string& install_id) const;
  std::mutex& lock() { return lock_; }

 private:
  std::mutex lock_;
  std::map<std::string, CoreUsage> usage_;
};

// The install ids of the connected Studio cores in a catalog listing, in listing order.
std::vector<std::string> connected_cores(const json::Value& listing);

// No active call, no open page, and unused for at least the idle limit; a last use after `now`
// counts as no time passed.
bool is_idle(const CoreUsage& usage, Clock::time_point now, Clock::duration limit = kIdleLimit);

// The install ids among `cores` to stop now. A core seen for the first time is recorded as just
// used, so it is never stopped in the pass that first sees it.
std::vector<std::string> idle_cores(const std::vector<std::string>& cores, CoreUsageTable& table,
                                    Clock::time_point now, Clock::duration limit = kIdleLimit);

// The data of the event published for a core the reaper stopped.
json::Object stopped_event(std::string_view install_id);

}  // namespace kovra::runtime::services::studio
