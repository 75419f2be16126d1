// The host's remote bookkeeping on the encrypted state database. Every write to a conversation's
// tables appends an outbox entry once hosting was switched on: measured as a message write with
// the mirror off and on. Every entry sent costs a full snapshot, read while the page holds the
// store's lock (which blocks event publication): measured as the snapshot of a parent with a
// large agent tree and 30 reports of 4000 characters, and as the lock hold of one 20-entry page
// of it. The first switch-on seeds the outbox with every conversation and message: measured at
// 10^5 messages. Compiled into the agent views' program, whose fixtures it shares in kind.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/conversation_snapshot.hpp"
#include "kovra/runtime/store/remote_configuration.hpp"
#include "kovra/runtime/store/remote_outbox.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace bench_remote_store {
namespace {

using kovra::bench::check;
using kovra::bench::Folder;
using kovra::bench::kKey;
using kovra::bench::sized;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
namespace remote = kovra::runtime::store::remote;

struct RemoteDatabase {
  Folder folder;
  store::Store handle;
  RemoteDatabase()
      : handle([this] {
          auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
          check(static_cast<bool>(opened), "open");
          return std::move(opened).value();
        }()) {}
};

template <class... P>
void write(kovra::sqlite::Database& db, std::string_view sql, const P&... params) {
  check(static_cast<bool>(store::detail::exec(db, sql, params...)), "write");
}

void set_hosting(store::Store::Locked& locked, bool on) {
  const kovra::json::Value params = kovra::json::Object{{"enabled", on}, {"configuration", kovra::json::Object()}};
  check(static_cast<bool>(remote::configure(locked, params)), "configure");
}

void conversation(kovra::sqlite::Database& db, const std::string& id) {
  write(db, "INSERT INTO conversations(id,title,created_at,updated_at) VALUES(?1,?1,'t','t')", std::string_view(id));
  write(db, "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
            "VALUES(?1,?2,?1,'fp','completed','openai','m1','t')",
        std::string_view("run-" + id), std::string_view(id));
  write(db, "INSERT INTO run_configurations(run_id,payload) VALUES(?1,?2)", std::string_view("run-" + id),
        std::string_view(R"({"settings":{"provider":"openai","model":"m1","locale":"vi"}})"));
}

// A parent with `children` conversation agents, each with a run and an activity, and 30 reports
// of 4000 characters (plus five older ones the snapshot leaves out).
void parent_with_tree(kovra::sqlite::Database& db, int children) {
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  conversation(db, "parent");
  const std::string text(4000, 'r');
  for (int i = 0; i < children; ++i) {
    const std::string child = "child-" + std::to_string(i);
    conversation(db, child);
    write(db, "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
              "created_at,scope) VALUES(?1,'parent','run-parent',?1,?1,'conversation',1,'running',1767225600123,'{}')",
          std::string_view(child));
    write(db, "INSERT INTO activities(id,conversation_id,run_id,kind,title,created_at,activity) VALUES(?1,?2,?3,'tool',"
              "'Read','t','{\"kind\":\"thinking\"}')",
          std::string_view("activity-" + child), std::string_view(child), std::string_view("run-" + child));
  }
  for (int i = 0; i < 35; ++i) {
    const std::string id = "report-" + std::to_string(i);
    const std::string payload = R"({"id":")" + id + R"(","parent_session":"parent","child_session":"child-0",)"
                                R"("child_run":")" + id + R"(","name":"child-0","kind":"conversation",)"
                                R"("status":"completed","text":")" + text + R"(","delivery":"pending"})";
    write(db,
          "INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery,created_at) VALUES(?1,'parent',?1,"
          "?2,'pending','t')",
          std::string_view(id), std::string_view(payload));
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
}

void BM_MessageWriteWithTheMirror(benchmark::State& state) {
  RemoteDatabase database;
  auto locked = lock_for_test(database.handle);
  auto& db = locked.connection();
  conversation(db, "c");
  if (state.range(0) != 0) set_hosting(locked, true);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(n++);
    check(static_cast<bool>(db.exec("BEGIN")), "begin");
    write(db, "INSERT INTO messages VALUES(?1,'c','user','a line of text','t')", std::string_view(id));
    write(db, "UPDATE conversations SET updated_at=?1 WHERE id='c'", std::string_view(id));
    check(static_cast<bool>(db.exec("COMMIT")), "commit");
  }
  state.counters["outbox"] = static_cast<double>(db.query_int64("SELECT count(*) FROM remote_outbox").value());
}
BENCHMARK(BM_MessageWriteWithTheMirror)->ArgName("remote")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SnapshotOfALargeAgentTree(benchmark::State& state) {
  RemoteDatabase database;
  auto locked = lock_for_test(database.handle);
  auto& db = locked.connection();
  parent_with_tree(db, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snapshot = remote::conversation_snapshot(db, "parent", std::nullopt);
    check(static_cast<bool>(snapshot), snapshot ? "snapshot" : snapshot.error().message.c_str());
    bytes = kovra::json::to_string(*snapshot).size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotOfALargeAgentTree)->Arg(sized(200, 20))->Unit(benchmark::kMillisecond);

// The store lock is taken for the page and released after it, as the outbox method's job does.
void BM_OutboxPageLockHold(benchmark::State& state) {
  RemoteDatabase database;
  {
    auto locked = lock_for_test(database.handle);
    auto& db = locked.connection();
    set_hosting(locked, true);
    parent_with_tree(db, static_cast<int>(state.range(0)));
  }
  const std::int64_t start = [&] {
    auto locked = lock_for_test(database.handle);
    auto& db = locked.connection();
    write(db, "DELETE FROM remote_outbox");
    for (int i = 0; i < 20; ++i) {
      write(db, "INSERT INTO remote_outbox(id,conversation_id,kind,created_at) VALUES(lower(hex(randomblob(16))),"
                "'parent','snapshot','t')");
    }
    return db.query_int64("SELECT min(sequence) FROM remote_outbox").value() - 1;
  }();
  std::size_t events = 0;
  for (auto _ : state) {
    auto locked = lock_for_test(database.handle);
    auto page = remote::outbox_page(locked.connection(), start);
    check(static_cast<bool>(page) && !page->empty(), "page");
    events = page->size();  // the byte limit ends a page of large snapshots early
    benchmark::DoNotOptimize(page);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_OutboxPageLockHold)->Arg(sized(200, 20))->Unit(benchmark::kMillisecond);

void BM_SeedingAtTheFirstSwitchOn(benchmark::State& state) {
  RemoteDatabase database;
  auto locked = lock_for_test(database.handle);
  auto& db = locked.connection();
  const int messages = static_cast<int>(state.range(0));
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  for (int c = 0; c < messages / 100; ++c) conversation(db, "c" + std::to_string(c));
  auto insert = db.prepare("INSERT INTO messages VALUES(?1,?2,'user','a line of text','t')");
  check(static_cast<bool>(insert), "prepare");
  for (int i = 0; i < messages; ++i) {
    insert->reset();
    check(insert->bind_text(1, "m" + std::to_string(i)) && insert->bind_text(2, "c" + std::to_string(i / 100)), "bind");
    check(static_cast<bool>(insert->run()), "message");
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
  for (auto _ : state) {
    state.PauseTiming();
    write(db, "DELETE FROM remote_outbox");
    set_hosting(locked, false);
    state.ResumeTiming();
    set_hosting(locked, true);
  }
  state.counters["entries"] = static_cast<double>(db.query_int64("SELECT count(*) FROM remote_outbox").value());
}
BENCHMARK(BM_SeedingAtTheFirstSwitchOn)->Arg(sized(100000, 2000))->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace bench_remote_store
