// Forking a long conversation on the encrypted state database: a parent of 10,000 journal entries
// and as many display messages copied into a new conversation by the run journal's fork (one
// job: blocking pool, store mutex held, one transaction). A child agent started as a fork pays
// this inside its tool's 30 s deadline. Aim: under 50 ms per fork.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/session/host_probe.hpp"
#include "kovra/runtime/store/history_index.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace bench_agent_fork_store {
namespace {

using kovra::bench::check;
using kovra::bench::Folder;
using kovra::bench::kKey;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
namespace journal = kovra::runtime::journal;
namespace json = kovra::json;

constexpr int kMessages = 10000;

void fill(store::Store::Locked& guard, const store::StartedRun& run) {
  auto& db = guard.connection();
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  auto entry = db.prepare("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) "
                          "VALUES(?1,?2,'message',?3,'2026-01-01T00:00:00Z')");
  auto message = db.prepare("INSERT INTO messages(id,conversation_id,role,content,created_at) "
                            "VALUES(?1,?2,?3,?4,'2026-01-01T00:00:00Z')");
  check(entry && message, "prepare");
  const std::string text(400, 'w');
  for (int i = 0; i < kMessages; ++i) {
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    const std::string payload = R"({"role":")" + role + R"(","parts":[{"kind":"text","text":")" + text + R"("}]})";
    entry->reset();
    check(entry->bind_text(1, run.conversation_id) && entry->bind_text(2, run.run_id) && entry->bind_text(3, payload),
          "bind");
    check(static_cast<bool>(entry->run()), "entry");
    message->reset();
    const std::string id = kovra::uuid::v4();
    check(message->bind_text(1, id) && message->bind_text(2, run.conversation_id) && message->bind_text(3, role) &&
              message->bind_text(4, text),
          "bind");
    check(static_cast<bool>(message->run()), "message");
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
}

void BM_StoreForkOfLongConversation(benchmark::State& state) {
  Folder folder;
  kovra::async::Runtime runtime(kovra::async::RuntimeOptions{2, 2});
  auto db = std::make_shared<journal::JournalDatabase>();
  // Opened as the runtime opens it: with the history index, whose journal triggers fire for
  // every copied transcript row.
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey), {},
                                           store::history_index::schema_hooks());
  check(static_cast<bool>(opened), "open");
  db->store = std::make_shared<store::Store>(std::move(opened).value());
  db->feed = std::make_shared<store::EventFeed>([](std::span<const json::Object>) {});
  db->pool = runtime.blocking_executor();
  std::string source;
  {
    auto guard = lock_for_test(*db->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    auto started = store::start_run(guard, std::nullopt, "req", "fp", "Plan the trip", options, {});
    check(static_cast<bool>(started), "start");
    fill(guard, *started);
    source = started->conversation_id;
  }
  journal::RuntimeJournal j(db, kovra::runtime::session::run_environment);
  for (auto _ : state) {
    auto forked = runtime.block_on(j.fork_conversation(source, kovra::uuid::v4()));
    check(static_cast<bool>(forked), "fork");
  }
  state.counters["messages"] = kMessages;
}

BENCHMARK(BM_StoreForkOfLongConversation)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(20, 5));

}  // namespace
}  // namespace bench_agent_fork_store
