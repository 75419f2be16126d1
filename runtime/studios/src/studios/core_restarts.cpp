// The back-off of Studio cores that keep dying.

#include "kovra/runtime/studios/core_restarts.hpp"

#include <algorithm>
#include <string>

namespace kovra::runtime::studios {

// The wait runs from the last failure, not from this call: if the delay is 8 s and the failure was
// 3 s ago, 5 s remain. An unknown install, or one with a single failure, waits zero.
CoreRestarts::Clock::duration CoreRestarts::wait(const std::string& install_id, Clock::time_point now) {
  std::lock_guard guard(lock_);
  const auto it = records_.find(install_id);
  // Returning below two failures also keeps the unsigned `failures - 2` from wrapping around.
  if (it == records_.end() || it->second.failures < 2) return Clock::duration::zero();
  const auto& record = it->second;
  // Doubling from the second failure on; the shift stops well before it could overflow.
  const unsigned doublings = std::min(record.failures - 2, 16u);
  // Two failures give a shift of 0 and so kFirstWait itself, five give a shift of 3 and eight
  // times that, and kLongestWait caps the result.
  const auto delay = std::min<Clock::duration>(kFirstWait * (1u << doublings), kLongestWait);
  const auto until = record.last_failure + delay;
  return until > now ? until - now : Clock::duration::zero();
}

// The failure count is left alone, since a start alone does not end a streak; ended() judges that
// from the time stored here.
void CoreRestarts::started(const std::string& install_id, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto& record = records_[install_id];
  record.started = now;
  record.running = true;
}

void CoreRestarts::ended(const std::string& install_id, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto& record = records_[install_id];
  // An end with no recorded start, or after at least kSteadyUptime, opens a new streak: the count
  // goes to 0 here and to 1 in count_failure(), for which wait() asks no delay.
  if (!record.running || now - record.started >= kSteadyUptime) record.failures = 0;
  record.running = false;
  count_failure(record, now);
}

void CoreRestarts::failed(const std::string& install_id, Clock::time_point now) {
  std::lock_guard guard(lock_);
  count_failure(records_[install_id], now);
}

void CoreRestarts::forget(const std::string& install_id) {
  std::lock_guard guard(lock_);
  records_.erase(install_id);
}

// The caller must hold lock_. Failures further apart than kStreakGap do not add up, so after a
// long quiet time the count starts again at 1.
void CoreRestarts::count_failure(Record& record, Clock::time_point now) {
  if (record.failures > 0 && now - record.last_failure > kStreakGap) record.failures = 0;
  ++record.failures;
  record.last_failure = now;
}

Error core_unstable(CoreRestarts::Clock::duration wait, bool english) {
  // Rounded up, so 1.2 s is shown as 2 s and the message does not name a moment at which a start
  // would still be refused.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  std::string message(kCoreUnstable);
  message += ": ";
  if (english) {
    message += "The Studio's core stopped again soon after it started; it can start again in ";
    message += std::to_string(seconds) + " s.";
  } else {
    message += "Lõi của Studio lại dừng ngay sau khi chạy; có thể chạy lại sau ";
    message += std::to_string(seconds) + " giây.";
  }
  return Error::coded(kCoreUnstable, message);
}

}  // namespace kovra::runtime::studios
