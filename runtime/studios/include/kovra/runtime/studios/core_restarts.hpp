#pragma once
// How soon a Studio core that keeps dying may be started again. A core starts on demand, at the
// page's next call; one that dies at once would otherwise be started again at every call, each
// time spawning the sandbox and the worker. A failure is a start whose connection failed, or a
// core whose connection ended on its own within `kSteadyUptime` of its start. The first failure of
// a run of them is started again at once; the n-th (n >= 2) only `2^(n-2)` seconds after it, at
// most `kLongestWait`. A core that ran `kSteadyUptime` before it ended, or a failure more than
// `kStreakGap` after the one before it, begins a new run. Deliberate stops count for nothing; a
// replacement of what the core runs on (a new version, restored stores, changed access) forgets
// its failures.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kCoreUnstable = "studio_core_unstable";

class CoreRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kSteadyUptime = std::chrono::seconds(30);
  static constexpr Clock::duration kFirstWait = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestWait = std::chrono::seconds(60);
  static constexpr Clock::duration kStreakGap = std::chrono::minutes(5);

  // How long the install's core must still wait before it may start; zero when it may start now.
  Clock::duration wait(const std::string& install_id, Clock::time_point now);
  // The core connected.
  void started(const std::string& install_id, Clock::time_point now);
  // Its connection ended on its own.
  void ended(const std::string& install_id, Clock::time_point now);
  // A start whose connection failed.
  void failed(const std::string& install_id, Clock::time_point now);
  // What the core runs on was replaced: its failures say nothing of the next start.
  void forget(const std::string& install_id);

 private:
  struct Record {
    Clock::time_point started;
    Clock::time_point last_failure;
    unsigned failures = 0;
    bool running = false;
  };
  void count_failure(Record& record, Clock::time_point now);

  std::mutex lock_;
  std::map<std::string, Record> records_;
};

// The refusal of a start while the core must still `wait`: "studio_core_unstable: <sentence>", the
// sentence in English or Vietnamese, with the seconds left rounded up.
Error core_unstable(CoreRestarts::Clock::duration wait, bool english);

}  // namespace kovra::runtime::studios
