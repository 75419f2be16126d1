#pragma once
// A part of the caller's transaction that may fail on its own: a failed part takes back its own
// writes only, and the rest of the transaction still commits. Savepoints nest, so a part may sit
// inside a job's savepoint or another part.

#include <string>
#include <string_view>
#include <utility>

#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Runs `work`, which answers a `Result`, inside the savepoint `name` of the held connection's open
// transaction: a failed work is rolled back to the savepoint, and a release that fails fails a
// work that succeeded. A failed work whose writes cannot be taken back dooms the whole transaction
// (no commit of it goes through, and the job fails), as SQLite itself refuses to go on after a
// failed rollback: committing the rest would commit the failed part with it. A work that throws
// leaves the savepoint to the transaction around it, which the job's runner rolls back.
template <class F>
auto savepoint(Store::Locked& store, std::string_view name, F work) -> decltype(work()) {
  auto& db = store.connection();
  const std::string named(name);
  if (auto saved = db.exec("SAVEPOINT " + named); !saved) return std::move(saved).error();
  auto out = work();
  if (!out) {
    // A rollback that failed because SQLite took the whole transaction back itself left nothing to doom.
    if (auto back = db.exec("ROLLBACK TO " + named); !back && !db.autocommit()) {
      store.state().counters->doom_transaction();
    }
  }
  if (auto released = db.exec("RELEASE " + named); !released && out) return std::move(released).error();
  return out;
}

}  // namespace kovra::runtime::store
