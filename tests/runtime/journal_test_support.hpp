/*
 * Runs the journal's coroutines to completion on a real runtime, so that tests can call it like
 * blocking code. Records published to the event feed are serialised into a shared, mutex-guarded
 * list, while rows() and start() go straight to the store under its own lock. A test usually calls
 * start() first, then drives the journal through run() and compares the lines and rows left
 * behind.
 */
#pragma once
// A run journal over a fresh encrypted state database, with the event lines the app would receive.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/session/host_probe.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::journal::testing {

using store::testing::TempDir;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  // Returns a copy and keeps the list, so a second call yields the earlier lines again.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct JournalFixture {
  // Members are destroyed in reverse order, so the directory and the runtime outlast the journal
  // and database handles declared after them.
  TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<JournalDatabase> db;
  std::shared_ptr<RuntimeJournal> journal;

  JournalFixture() {
    db = std::make_shared<JournalDatabase>();
    db->store = std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"));
    // The callback captures the shared list rather than the fixture.
    db->feed = std::make_shared<store::EventFeed>([lines = lines](std::span<const json::Object> records) {
      std::lock_guard lock(lines->mutex);
      for (const auto& record : records) lines->lines.push_back(json::to_string(json::Value(record)));
    });
    db->pool = runtime.blocking_executor();
    journal = std::make_shared<RuntimeJournal>(db, session::run_environment);
  }

  template <class T>
  T run(async::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Every row of a query (see rows_of), read under the store mutex.
  std::vector<std::string> rows(std::string_view sql) {
    auto guard = lock_for_test(*db->store);
    return store::testing::rows_of(guard.connection(), sql);
  }

  store::StartedRun start(std::string_view request) {
    auto guard = lock_for_test(*db->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto started = store::start_run(guard, std::nullopt, request, "fp", "Plan the trip", options, {});
    if (!started) throw std::runtime_error(started.error().message);
    return *started;
  }
};

}  // namespace kovra::runtime::journal::testing
