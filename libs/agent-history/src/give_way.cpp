#include "kovra/agent_history/give_way.hpp"

#include <sqlite3.h>

namespace kovra::agent_history::worker {

GiveWay::GiveWay(sqlite::Database& db, Hold& hold) : db_(db), hold_(hold) {
  sqlite3_progress_handler(db_.handle(), 1, &GiveWay::check, this);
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
