// The agent views on the encrypted state database. `conversation.get` of a parent builds a card per
// child (about eight queries each, the run's settings among them) and every remote snapshot does
// the same each second the outbox polls: measured with 100 and 500 children. The engine's agent
// list sums each child's model calls over `runtime_events`, which grows with every delta: measured
// with 10^6 events (each of 10 children has 1,000 model calls among them), which the index on
// conversation and kind must serve without a scan. Aim: a read of 500 children within 20 ms, the
// cost of a child the same at 500 as at 100 (2.6 ms and 13 ms on the release build, 2 cores), and
// the list over 10^6 events within 20 ms (16 ms).

#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace bench_agent_views {
namespace {

using kovra::bench::check;
using kovra::bench::Folder;
using kovra::bench::kKey;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;

constexpr std::string_view kSettings =
    R"({"settings":{"provider":"openai","model":"m1","locale":"vi","reasoning_effort":"high"}})";

struct Database {
  Folder folder;
  store::Store handle;
  Database()
      : handle([this] {
          auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
          check(static_cast<bool>(opened), "open");
          return std::move(opened).value();
        }()) {}
};

template <class... P>
void insert(kovra::sqlite::Database& db, std::string_view sql, const P&... params) {
  check(static_cast<bool>(store::detail::exec(db, sql, params...)), "insert");
}

void conversation_with_run(kovra::sqlite::Database& db, const std::string& id, const std::string& run) {
  insert(db, "INSERT INTO conversations(id,title,created_at,updated_at) VALUES(?1,?1,'t','t')", std::string_view(id));
  insert(db, "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
             "VALUES(?1,?2,?1,'fp','completed','openai','m1','t')",
       std::string_view(run), std::string_view(id));
  insert(db, "INSERT INTO run_configurations(run_id,payload) VALUES(?1,?2)", std::string_view(run), kSettings);
}

// A parent with `children` links, each child with a run, an opening message, an activity and a
// report to the parent.
void parent_with_children(kovra::sqlite::Database& db, int children) {
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  conversation_with_run(db, "parent", "parent-run");
  for (int i = 0; i < children; ++i) {
    const std::string child = "child-" + std::to_string(i);
    const std::string run = child + "-run";
    conversation_with_run(db, child, run);
    insert(db,
           "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
           "created_at,scope) VALUES(?1,'parent','parent-run',?1,?1,'conversation',1,'running',1767225600123,'{}')",
           std::string_view(child));
    insert(db,
           "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES(?1,?2,'message',"
           "'{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"Write the notes for the release\"}]}','t')",
           std::string_view(child), std::string_view(run));
    insert(db,
           "INSERT INTO activities(id,conversation_id,run_id,kind,title,created_at,activity) VALUES(?1,?2,?3,'tool',"
           "'Read','t','{\"kind\":\"thinking\",\"phase\":\"running\",\"params\":{}}')",
           std::string_view(run), std::string_view(child), std::string_view(run));
    const std::string payload = R"({"id":")" + child + R"(","parent_session":"parent","child_session":")" + child +
                                R"(","child_run":")" + run + R"(","name":")" + child +
                                R"(","kind":"conversation","status":"completed","text":"Done.","delivery":"pending"})";
    insert(db,
           "INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery,created_at) VALUES(?1,'parent',?2,"
           "?3,'pending','t')",
           std::string_view(child), std::string_view(run), std::string_view(payload));
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
}

void BM_ConversationGetOfAParent(benchmark::State& state) {
  Database database;
  auto guard = lock_for_test(database.handle);
  parent_with_children(guard.connection(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = store::get_conversation(guard, "parent");
    check(static_cast<bool>(read), "read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["links"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ConversationGetOfAParent)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_ChildLinksOverAMillionEvents(benchmark::State& state) {
  constexpr int kChildren = 10;
  const int kEvents = kovra::bench::sized(1'000'000, 100'000);
  Database database;
  auto guard = lock_for_test(database.handle);
  auto& db = guard.connection();
  parent_with_children(db, kChildren);
  check(static_cast<bool>(db.exec("BEGIN")), "begin");
  auto insert = db.prepare("INSERT INTO runtime_events(id,conversation_id,run_id,kind,payload,created_at) "
                           "VALUES(?1,?2,'r',?3,?4,'t')");
  check(static_cast<bool>(insert), "prepare");
  const std::string completed =
      R"({"usage":{"usage":{"prompt_tokens":120,"prompt_tokens_details":{"cached_tokens":40},)"
      R"("completion_tokens":30}}})";
  const std::string delta = R"({"delta":"some words of an answer"})";
  for (int i = 0; i < kEvents; ++i) {
    // Most events are deltas of other conversations; one in a hundred is a child's model call.
    const bool call = i % 100 == 0;
    const std::string conversation = call ? "child-" + std::to_string((i / 100) % kChildren) : "other";
    insert->reset();
    check(insert->bind_text(1, "e" + std::to_string(i)) && insert->bind_text(2, conversation) &&
              insert->bind_text(3, call ? "model.completed" : "message.delta") &&
              insert->bind_text(4, call ? completed : delta),
          "bind");
    check(static_cast<bool>(insert->run()), "event");
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
  for (auto _ : state) {
    auto children = store::agent_links::child_links(db, "parent");
    check(static_cast<bool>(children) && children->size() == kChildren, "child links");
    benchmark::DoNotOptimize(children);
  }
}
BENCHMARK(BM_ChildLinksOverAMillionEvents)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_agent_views
