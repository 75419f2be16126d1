#include "kovra/agent_history/give_way.hpp"

#include <sqlite3.h>

namespace kovra::agent_history::worker {
namespace {

// SQLite instructions between two looks at the hold, measured on the backlog thousands of
// back-to-back turns leave (bench/history_drain.cpp, history_give_way.cpp). A look at every
// instruction took 0.2% of the drain's CPU (profiled: the drain's own figure, 79-91 CPU-s from run
// to run, does not tell 1, 64, 256 and 1,000 apart); at 64 it takes nothing measurable, and a job
// the feeder gives way to still waits as at 1 (median 0.54 ms against 0.45, 90th percentile 1.04
// against 0.94), where 256 makes it 0.76 and 1.50 ms and 1,000 1.36 and 3.61 ms.
constexpr int kInstructionsPerLook = 64;

}  // namespace

GiveWay::GiveWay(sqlite::Database& db, Hold& hold) : db_(db), hold_(hold) {
  sqlite3_progress_handler(db_.handle(), kInstructionsPerLook, &GiveWay::check, this);
}

GiveWay::~GiveWay() {
  sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
  if (!db_.autocommit()) (void)db_.exec("ROLLBACK");
}

int GiveWay::check(void* self) noexcept {
  auto& watch = *static_cast<GiveWay*>(self);
  if (watch.given_ || sqlite3_get_autocommit(watch.db_.handle()) != 0) return 0;
  try {
    if (!watch.asked()) return 0;
  } catch (...) {
    return 0;
  }
  return sqlite::rolling_back(watch.db_.handle()) ? 0 : 1;
}

}  // namespace kovra::agent_history::worker
