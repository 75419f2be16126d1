#pragma once
// What the state database handle keeps in memory next to its connection: the stored capability
// flags and the change counters that SQLite's update and rollback hooks advance. Readers compare a
// counter value taken earlier with the current one to learn whether something relevant changed.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// The stored `capabilities` record: what the person lets the agent use.
struct Capabilities {
  bool browser = true;
  bool computer = true;
  bool web_search = true;  // true when the stored text leaves it out

  // The JSON text stored in metadata 'capabilities'.
  static Result<Capabilities> from_json(std::string_view text);
  bool operator==(const Capabilities&) const = default;
};

// Four counters, all 0 at opening, advanced atomically and never reset. Counter 1: run and task
// grant state; 2: remote scopes and configuration; 3: skill access revocations; 4: advanced only
// by rollbacks (all four are) and by committed steering inputs.
class ChangeCounters {
 public:
  // `which` is 1 to 4.
  std::uint64_t value(int which) const noexcept { return counters_[which - 1].load(std::memory_order_acquire); }
  void advance(int which) noexcept { counters_[which - 1].fetch_add(1, std::memory_order_acq_rel); }
  void advance_all() noexcept {
    for (auto& c : counters_) c.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::array<std::atomic<std::uint64_t>, 4> counters_{};
};

// The counter (1 to 3) that a row change advances, or 0 for none. `op` is SQLITE_INSERT,
// SQLITE_UPDATE or SQLITE_DELETE; only changes in the database "main" count.
int count_change(int op, std::string_view database, std::string_view table) noexcept;

struct ConnectionState {
  Capabilities capabilities;
  std::shared_ptr<ChangeCounters> counters;
};

// Reads the stored capabilities (all true when none are stored), then installs on the connection
// the update hook and the rollback hook that feed a new counters record; each replaces any hook
// installed before. The returned record must outlive the connection's use of the hooks.
Result<ConnectionState> connection_state(sqlite::Database& db);

// The stored capabilities: all true without a 'capabilities' row; a row that does not read fails.
Result<Capabilities> load_capabilities(sqlite::Database& db);

}  // namespace kovra::runtime::store
