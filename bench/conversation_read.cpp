// Reading a long conversation as the desktop app asks for it: 5,000 messages (with their
// transcript, a few runs, activities and attachments) on the encrypted state database, read whole
// in one call. Aim: under 50 ms per read.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/runtime/store_lock.hpp"
#include "bench_support.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/store/store.hpp"

namespace bench_conversation_read {
namespace {

using kovra::bench::check;
using kovra::bench::kKey;
using kovra::bench::Folder;

namespace program = kovra::runtime::program;
namespace store = kovra::runtime::store;
constexpr int kMessages = 5000;

// Writes the whole conversation in one transaction, so thousands of inserts share a single commit.
// It expects empty tables: the ids are fixed ('c', r-0 to r-49, m-0 to m-4999).
void fill(store::Store::Locked& s) {
  auto& db = s.connection();
  check(static_cast<bool>(db.exec("BEGIN IMMEDIATE")), "begin");
  check(static_cast<bool>(db.exec("INSERT INTO conversations VALUES('c','Long talk','t','t',NULL)")), "conversation");
  // Each run gets a configuration and one activity. The ids built into the SQL text are a fixed
  // prefix and digits, so they need no quoting.
  for (int r = 0; r < 50; ++r) {
    const std::string id = "r-" + std::to_string(r);
    check(static_cast<bool>(db.exec(
              "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
              "VALUES('" + id + "','c','q" + id + "','f','completed','openai','m1','2026-03-01T08:00:00+00:00');"
              "INSERT INTO run_configurations VALUES('" + id +
              "','{\"settings\":{\"model\":\"m1\"},\"permissions\":{\"mode\":\"supervised\"},\"cloud_context\":null}');"
              "INSERT INTO activities(id,conversation_id,run_id,kind,title,detail,created_at,activity) VALUES('a" + id +
              "','c','" + id + "','tool','Reading',NULL,'t','{\"kind\":\"read_file\",\"phase\":\"running\"}')")),
          "run");
  }
  auto message = db.prepare("INSERT INTO messages VALUES(?1,'c',?2,?3,'2026-03-01T08:00:00+00:00')");
  // Every transcript row names run r-0, so that run holds all 5,000 entries and the other 49 hold
  // none.
  auto transcript = db.prepare(
      "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c','r-0','message',?1,'t')");
  check(message && transcript, "prepare");
  // Plain letters, so the text can go into the JSON payload below without escaping. At 400 bytes a
  // message, the bodies come to 2 MB, and the transcript payloads hold them a second time.
  const std::string text(400, 'w');
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "m-" + std::to_string(i);
    const bool user = i % 2 == 0;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each pass
    // resets before it binds.
    message->reset();
    check(message->bind_text(1, id) && message->bind_text(2, user ? "user" : "assistant") &&
              message->bind_text(3, text) && message->run(),
          "message");
    transcript->reset();
    // The entry's ui_response_id is the id of the message just written, which ties the two rows
    // together.
    const std::string payload = std::string(R"({"role":")") + (user ? "user" : "assistant") +
                                R"(","parts":[{"kind":"text","text":")" + text + R"("}],"ui_response_id":")" + id +
                                R"("})";
    check(transcript->bind_text(1, payload) && transcript->run(), "transcript");
    // Gives 50 attachments, on m-0, m-100 up to m-4900. These indexes are all even, so each one
    // belongs to a user message.
    if (i % 100 == 0) {
      check(static_cast<bool>(db.exec("INSERT INTO message_attachments(message_id,conversation_id,position,path,name,"
                                      "kind,size,mime) VALUES('" + id + "','c',0,'/home/a.png','a.png','file',10,"
                                      "'image/png')")),
            "attachment");
    }
  }
  check(static_cast<bool>(db.exec("COMMIT")), "commit");
}

void BM_ConversationRead5000(benchmark::State& state) {
  Folder folder;
  auto opened = program::open_state_database(folder.path() / "state.sqlite", kovra::crypto::SecretBuffer(kKey));
  check(static_cast<bool>(opened), "open");
  store::Store s = std::move(opened).value();
  // Taken once and held through filling and reading, so the figure leaves out the cost of getting
  // the lock.
  auto guard = lock_for_test(s);
  fill(guard);
  for (auto _ : state) {
    // The result dies at the end of each pass, so freeing it is timed too.
    auto read = store::get_conversation(guard, "c");
    check(static_cast<bool>(read), "read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["messages"] = kMessages;
}
BENCHMARK(BM_ConversationRead5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_conversation_read
