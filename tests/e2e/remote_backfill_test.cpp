// The resource backfill over stdio against the loopback relay: nothing is asked of a relay that
// does not take resources; once it does (after the next ready frame), every conversation with
// resources is queued once for the relay, the pending resources are uploaded as stored, and one
// whose stored content no longer matches its manifest is logged once and never uploaded.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/uuid.hpp"
#include "relay_suite.hpp"
#include "remote_desktop.hpp"
#include "run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e::remote_backfill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayFrame;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// Sent as the grant when hosting is switched on: scoped, with an empty tool list, so the backfill
// is exercised without full access.
const std::string kGrant = R"({"version":3,"revision":1,"mode":"scoped","mcp_tools":[]})";
const std::string kStatus =
    R"({"active_runs":[],"credentials":{"p":true},"browser":{"connected":true},"native":{"connected":false},)"
    R"("settings":{}})";

// Joins the numbered log files and the current one, the current one last, so a search or count
// over the result does not depend on which file a line ended up in.
std::string runtime_log(const fs::path& data) {
  std::stringstream all;
  for (const auto* file : {"runtime.log.2", "runtime.log.1", "runtime.log"}) {
    std::ifstream in(data / "logs" / file);
    // A file that cannot be opened is skipped, so a data folder without the numbered logs is no
    // failure.
    if (in) all << in.rdbuf();
  }
  return all.str();
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff held in a signed char would turn into a
  // negative index. Here it gives 15 and 15, so "ff".
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One stored resource; `stored` is what the row holds, `manifest_of` what its manifest describes.
struct Stored {
  std::string conversation;
  std::string message;
  // The default applies only when an initializer leaves the id out. The struct is filled by
  // position, so the order of the fields is part of its use.
  std::string id = kovra::uuid::v4();
  std::string stored;
  std::string manifest_of;
};

// Size and hash come from `manifest_of` while the blob comes from `stored`, so giving the two
// different text makes a row whose content contradicts its manifest.
std::string insert_resource(const Stored& r) {
  const std::string manifest = json::to_string(json::Object{
      {"id", r.id}, {"conversation_id", r.conversation}, {"message_id", r.message}, {"version", 1},
      {"name", "out.txt"}, {"mime", "text/plain"}, {"size", static_cast<std::int64_t>(r.manifest_of.size())},
      {"sha256", sha256_hex(r.manifest_of)}, {"width", nullptr}, {"height", nullptr}});
  // The values are joined into the statement unescaped, so none may hold a single quote; UUIDs and
  // this manifest hold none. The content goes in as a hex blob literal, which carries NUL and
  // non-text bytes unchanged.
  return "INSERT INTO conversation_resources(id,conversation_id,message_id,run_id,invocation_id,manifest,content,"
         "created_at) VALUES('" + r.id + "','" + r.conversation + "','" + r.message + "','run-" + r.id + "','inv-" +
         r.id + "','" + manifest + "',X'" + hex_of(r.stored) + "','2026-03-01T08:00:00+00:00');";
}

// Adds the conversation together with one assistant message, whose id the resource rows then name
// as their `message_id`.
std::string insert_conversation(const std::string& id, const std::string& message) {
  return "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('" + id +
         "','t','2026-03-01T08:00:00+00:00','2026-03-01T08:00:00+00:00');"
         "INSERT INTO messages(id,conversation_id,role,content,created_at) VALUES('" + message + "','" + id +
         "','assistant','done','2026-03-01T08:00:01+00:00');";
}

// Opens the state database directly and sets its key before the first statement. Returns false if
// opening, keying or executing fails. Call it only while no program is running on the folder.
bool write_rows(const fs::path& data, const std::string& sql) {
  auto db = sqlite::Database::open((data / "state.sqlite").string());
  if (!db || !db->key(crypto::SecretBuffer(std::string(64, 'a')))) return false;
  return static_cast<bool>(db->exec(sql));
}

// The conversations of the snapshot events the runtime synced after `after`, in order.
std::vector<std::string> synced_after(const TestRelay& relay, std::int64_t after) {
  std::vector<std::string> out;
  for (const auto& frame : relay.frames_from_runtime()) {
    // Frames of other types carry no event list to read, so they are passed over before `events`
    // is touched.
    if (json::member(frame, "type") == nullptr || frame.at("type") != "sync") continue;
    for (const auto& event : frame.at("events").as_array()) {
      // The bound is exclusive: with `after` at 7, event 7 is left out and event 8 is kept.
      if (event.at("sequence").as_int64() <= after) continue;
      EXPECT_EQ(event.at("kind"), "snapshot");
      // Repeats are kept, so a conversation queued twice shows up twice in the result.
      out.emplace_back(event.at("conversation_id").as_string());
    }
  }
  return out;
}

// Gives the highest sequence in the logged sync frames, or 0 when nothing was synced, which the
// test rules out before using it as a bound.
std::int64_t newest_synced(const TestRelay& relay) {
  std::int64_t newest = 0;
  for (const auto& frame : relay.frames_from_runtime()) {
    if (json::member(frame, "type") == nullptr || frame.at("type") != "sync") continue;
    for (const auto& event : frame.at("events").as_array()) newest = std::max(newest, event.at("sequence").as_int64());
  }
  return newest;
}

class RemoteBackfillE2E : public RelaySuite {
 protected:
  // The relay outlives each case, so scripts, log, features and pending list are reset here; the
  // counts below rely on an empty log.
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
    relay_->set_device_features(std::nullopt);
    relay_->set_pending_resources({});
  }

  FakeProvider provider_;
  TempDir dir_;
};


TEST_F(RemoteBackfillE2E, PendingResourcesAreUploadedOnceTheRelayTakesThemAndABadOneIsTriedOnce) {
  const fs::path data = dir_.path();
  {
    RelayApp first(*relay_, provider_, data);  // makes the state database
    ASSERT_TRUE(first.session.ready()) << first.session.program().stderr_text();
    // The first run has to be over before the rows are written, so that the test alone has the
    // database open.
    first.session.program().close_input();
    ASSERT_TRUE(first.session.program().wait_exit());
  }
  const std::string with_two = kovra::uuid::v4();
  const std::string with_one = kovra::uuid::v4();
  const std::string without = kovra::uuid::v4();
  const std::string m1 = kovra::uuid::v4();
  const std::string m2 = kovra::uuid::v4();
  const std::string m3 = kovra::uuid::v4();
  const Stored good{with_two, m1, kovra::uuid::v4(), "alpha\n", "alpha\n"};
  // Both texts are nine bytes long, so the size in the manifest still fits and only the hash gives
  // the change away.
  const Stored changed{with_two, m1, kovra::uuid::v4(), "tampered\n", "original\n"};
  // The explicit length is needed because the text starts with a NUL; built from the bare literal,
  // the string would be empty.
  const Stored other{with_one, m2, kovra::uuid::v4(), std::string("\0\x01\xff", 3), std::string("\0\x01\xff", 3)};
  ASSERT_TRUE(write_rows(data, insert_conversation(with_two, m1) + insert_conversation(with_one, m2) +
                                   insert_conversation(without, m3) + insert_resource(good) +
                                   insert_resource(changed) + insert_resource(other)));

  auto app = std::make_unique<RelayApp>(*relay_, provider_, data);
  ASSERT_TRUE(app->session.ready()) << app->session.program().stderr_text();
  auto& desktop = app->desktop;
  ASSERT_EQ(outcome(desktop.link(*relay_)), R"({"linked":true})");
  const std::string device = desktop.identity()->id;
  kovra::e2e::know_device(*relay_, *desktop.identity(), "Test desktop", 3);
  desktop.answer("bootstrap", HostCallAnswer::ok(*json::parse(kStatus)));
  desktop.answer("mcp.list", HostCallAnswer::ok(json::Array{}));
  desktop.answer("provider.models", HostCallAnswer::ok(*json::parse(R"({"models":[{"id":"m1"}],"has_more":false})")));
  ASSERT_EQ(outcome(desktop.call("remote.host.enable", json::Object{{"grant", *json::parse(kGrant)}})),
            R"({"enabled":true})");
  const auto connected = [](const json::Object& s) { return s.at("connected") == true; };
  ASSERT_EQ(status_until(desktop, connected, 20s, 50ms).at("connected"), true);

  // A relay without "resources.v1" is asked for no pending list, pass after pass.
  ASSERT_TRUE(desktop.pump_for(6500ms));
  // The 6.5 seconds of pumping are longer than the five seconds between passes, so a zero here
  // covers at least one pass.
  EXPECT_EQ(relay_->count(RelayRoute::pending_resources), 0u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_upload), 0u);
  // Marks where the first seed ends; snapshots with a higher sequence were queued later.
  const std::int64_t seeded = newest_synced(*relay_);
  ASSERT_GT(seeded, 0);

  // It takes resources from its next session on.
  relay_->set_device_features(json::Array{json::Value("resources.v1")});
  json::Array pending;
  // The changed resource sits between the two good ones, so the second upload also shows that a
  // bad entry does not stop the ones after it.
  for (const auto* r : {&good, &changed, &other}) {
    pending.push_back(json::Object{{"conversation_id", r->conversation}, {"id", r->id}, {"name", "out.txt"}});
  }
  relay_->set_pending_resources(pending);
  const auto socket = relay_->open_socket();
  ASSERT_TRUE(socket);
  // Counted before the drop, so that the wait below is for a new socket even if the runtime
  // reconnects at once.
  const auto sockets = relay_->sockets().size();
  relay_->drop(*socket);
  ASSERT_TRUE(relay_->wait_socket(sockets, 20s));
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::resource_upload, 2, 20s));
  // Two more passes at least, five seconds apart.
  const auto listed = relay_->count(RelayRoute::pending_resources);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (relay_->count(RelayRoute::pending_resources) < listed + 2 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(desktop.pump_for(500ms));
  }
  // The loop also ends at its deadline, so the two further passes are checked here.
  EXPECT_GE(relay_->count(RelayRoute::pending_resources), listed + 2);

  const auto uploads = relay_->requests(RelayRoute::resource_upload);
  // Still exactly two after the extra passes: nothing was uploaded again.
  ASSERT_EQ(uploads.size(), 2u);
  const std::string prefix = "/remote/hosts/" + device + "/conversations/";
  EXPECT_EQ(uploads[0].path, prefix + with_two + "/resources/" + good.id + "/content");
  EXPECT_EQ(uploads[0].body, good.stored);
  EXPECT_EQ(uploads[1].path, prefix + with_one + "/resources/" + other.id + "/content");
  EXPECT_EQ(uploads[1].body, other.stored);
  EXPECT_TRUE(uploads[0].is_signed);
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/octet-stream");
  // The changed one stays pending on the relay.
  ASSERT_EQ(relay_->pending_resources().size(), 1u);
  EXPECT_EQ(relay_->pending_resources()[0].at("id"), json::Value(changed.id));

  // One snapshot for each conversation with resources, queued after the first switch-on's seed.
  const auto queued = synced_after(*relay_, seeded);
  // A multiset ignores order but counts repeats: the conversation with two resources must appear
  // once, and the one without must be absent.
  EXPECT_EQ(std::multiset<std::string>(queued.begin(), queued.end()), (std::multiset<std::string>{with_two, with_one}));

  // The program has exited before its log is read, so no line can still be on its way.
  app->session.program().close_input();
  ASSERT_TRUE(app->session.program().wait_exit());
  app.reset();
  const std::string log = runtime_log(data);
  std::size_t named = 0;
  for (std::size_t at = log.find("remote_resource_integrity"); at != std::string::npos;
       at = log.find("remote_resource_integrity", at + 1)) {
    ++named;
  }
  // The bad resource was still pending through at least three listings, yet the code may appear in
  // the log just once.
  EXPECT_EQ(named, 1u) << log.substr(0, 4000);
  EXPECT_NE(log.find(changed.id), std::string::npos);
  // The log may name the resource by id but must not carry its content.
  EXPECT_EQ(log.find("tampered"), std::string::npos);
}

}  // namespace
}  // namespace kovra::e2e::remote_backfill
