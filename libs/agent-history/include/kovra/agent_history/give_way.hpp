#pragma once
// Makes way for a request that waits for the database: once asked, the work in progress is given
// up. Polled by the step before each entry and, through SQLite's progress handler, every 64
// instructions of a statement (the interval measured in give_way.cpp; SQLite counts a prepared
// statement's instructions across its runs, so the short statements the full-text indexes run over
// and over inside their writes, flushes and merges come to a look too): the statement then fails
// and takes its transaction back. An unarmed watch lets everything finish. Only a transaction's
// work is given up, and by one failed statement: once the work is given up (by the handler or by
// the step's own poll) everything runs, the rollback that follows above all (SQLite lets a progress
// handler interrupt a ROLLBACK, which then leaves the transaction open and fails every later BEGIN
// on the connection), and what was committed stays. The watch's end leaves no transaction open,
// whatever failed under it: the connection is handed back as it was lent.

#include "kovra/agent_history/worker.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::worker {

class GiveWay {
 public:
  GiveWay(sqlite::Database& db, Hold& hold);
  ~GiveWay();
  GiveWay(const GiveWay&) = delete;
  GiveWay& operator=(const GiveWay&) = delete;

  void arm(bool armed) {
    armed_ = armed;
    given_ = false;
  }
  // Whether the work in progress is to be given up; once true it stays so until armed again.
  bool asked() {
    if (armed_ && !given_ && hold_.awaited()) given_ = true;
    return given_;
  }
  bool given() const { return given_; }

 private:
  static int check(void* self) noexcept;

  sqlite::Database& db_;
  Hold& hold_;
  bool armed_ = true;
  bool given_ = false;
};

}  // namespace kovra::agent_history::worker
