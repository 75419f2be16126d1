// The controller's cached reads against the loopback relay: the relay answers first and its reply
// is kept; only a relay that cannot be reached or fails on its side is answered from the cache,
// marked; a client error empties the cache; a reply racing an invalidation or a close is dropped;
// and the cache's bounds (100 rows, 8388608 characters, the oversize value that replaces nothing).

#include <gtest/gtest.h>

#include "kovra/base/async/task.hpp"
#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/store/remote_cache.hpp"
#include "runtime/remote_controller_fixture.hpp"

namespace kovra::runtime::remote_control {
namespace {

// Checks cached_get from both ends: the relay is scripted with a reply or a failure, a path is
// read, and the outcome is compared with the rows of the remote_cache table. The usual order is a
// good read that fills a row, then a scripted failure that shows whether the row is served, kept
// or deleted. A second fixture leaves the relay out and writes through
// store::remote::write_cached, with planted rows of chosen times, to reach the limits on rows and
// characters. This base address goes into each row's key, so it has to match the address the
// fixture links to.
constexpr std::string_view kBase = "https://relay.example/";

class RemoteCache : public ControllerFixture {
 protected:
  std::string conversation_path() const {
    return "/hosts/" + kHostA + "/conversations/" + kConversation + "?features=overview.v1";
  }

  Result<json::Value> get(const std::string& path) { return run(cached_get(host, path)); }

  // Plants a row directly, past the cache's own write. The values are joined into the SQL text as
  // they are, so they must hold no single quote.
  void put_row(const std::string& key, const std::string& kind, const std::string& value, const std::string& at) {
    f.exec("INSERT INTO remote_cache(key, kind, value, at) VALUES('" + key + "','" + kind + "','" + value + "','" + at +
           "')");
  }
};

TEST_F(RemoteCache, TheRelaysReplyIsKeptAndReplacedByTheNextOne) {
  relay_->script(RelayRoute::list_devices, RelayReply::json(200, R"({"devices":[{"id":"d1","online":true}]})"));
  EXPECT_EQ(shown(get("/devices")), R"({"devices":[{"id":"d1","online":true}]})");
  const std::string key = read_key(kBase, "/devices");
  // A row reads as key, kind and value joined by "|". Comparing the whole list also proves that
  // there is just one row.
  EXPECT_EQ(cache_rows(), std::vector<std::string>{key + R"(|read|{"devices":[{"id":"d1","online":true}]})"});
  const auto first_at = f.rows("SELECT at FROM remote_cache");

  relay_->script(RelayRoute::list_devices, RelayReply::json(200, R"({"devices":[]})"));
  EXPECT_EQ(shown(get("/devices")), R"({"devices":[]})");
  EXPECT_EQ(cache_rows(), std::vector<std::string>{key + R"(|read|{"devices":[]})"});
  // A replacement also renews the row's time, which decides what is deleted first when the cache
  // is full.
  EXPECT_NE(f.rows("SELECT at FROM remote_cache"), first_at);
  // Every read went to the relay signed, and it verified there.
  for (const auto& request : relay_->requests(RelayRoute::list_devices)) {
    EXPECT_TRUE(request.is_signed);
    EXPECT_EQ(request.status, 200) << request.refusal;
  }
}

TEST_F(RemoteCache, OnlyARelayThatFailsOnItsSideIsAnsweredFromTheCacheMarked) {
  // The relay's own "cached_at" of "old" is there to show that serving from the cache overwrites
  // the field and doesn't merely add it.
  relay_->put_conversation(kHostA, kConversation,
                           json::parse(R"({"conversation":{"id":"c"},"cached_at":"old"})").value());
  relay_->put_overview(json::parse(R"({"items":[],"next_cursor":null,"cursors":{},"indexing":true})").value());
  struct Case {
    std::string name;
    std::string path;
    RelayRoute route;
    RelayReply failure;
    std::string fresh;  // what the relay answered first ("" when put above)
    // A function of the row's time, because the conversation's expected text contains that time,
    // known only after the first read.
    std::function<std::string(const std::string& at)> served;
  };
  // How a reply is marked depends on the route. For devices, "online" turns false in each entry
  // that is an object, while the stray 7 and "features" pass unchanged. A conversation gets the
  // row's time as "cached_at". The overview comes back as it was kept.
  const std::vector<Case> cases = {
      {"devices after 503", "/devices", RelayRoute::list_devices, RelayReply::code(503, "remote_busy"),
       R"({"devices":[{"id":"d1","online":true},7],"features":[]})",
       [](const std::string&) { return R"({"devices":[{"id":"d1","online":false},7],"features":[]})"; }},
      {"devices with the reply cut off", "/devices", RelayRoute::list_devices, RelayReply::reset_mid_body(),
       R"({"devices":[{"id":"d2","online":true}]})",
       [](const std::string&) { return R"({"devices":[{"id":"d2","online":false}]})"; }},
      {"conversation after 500", conversation_path(), RelayRoute::conversation, RelayReply::html_500(), "",
       [](const std::string& at) { return R"({"conversation":{"id":"c"},"cached_at":")" + at + R"("})"; }},
      {"overview after 503", "/overview?q=&archived=false", RelayRoute::overview, RelayReply::code(503, "remote_busy"),
       "", [](const std::string&) { return R"({"items":[],"next_cursor":null,"cursors":{},"indexing":true})"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty text nothing is scripted, and the relay answers from the conversation or
    // overview put above.
    if (!c.fresh.empty()) relay_->script(c.route, RelayReply::json(200, c.fresh));
    const auto fresh = get(c.path);
    ASSERT_TRUE(fresh) << fresh.error().code;
    const auto kept = f.rows("SELECT at FROM remote_cache WHERE key='" + read_key(kBase, c.path) + "'");
    ASSERT_EQ(kept.size(), 1u);
    // Scripted only after the good read, which must reach the relay first to fill the row.
    relay_->script(c.route, c.failure);
    EXPECT_EQ(shown(get(c.path)), c.served(kept[0]));
    // Serving does not write the row again.
    EXPECT_EQ(f.rows("SELECT at FROM remote_cache WHERE key='" + read_key(kBase, c.path) + "'"), kept);
  }
}

TEST_F(RemoteCache, AFailureWithNothingKeptIsTheRelaysOwnError) {
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  EXPECT_EQ(shown(get("/devices")), "error: remote_busy");
  relay_->script(RelayRoute::list_devices, RelayReply::reset_mid_body());
  // A reply cut off midway counts as a relay that could not be reached, although the request
  // itself arrived.
  EXPECT_EQ(shown(get("/devices")), "error: remote_unreachable");
  EXPECT_EQ(cache_count(), 0u);
}

TEST_F(RemoteCache, AClientErrorEmptiesTheWholeCacheAndOtherErrorsTouchNothing) {
  struct Case {
    std::string name;
    RelayReply failure;
    std::string error;
    bool emptied;
  };
  // An oversize reply is an error too, but not a client error, so rows and epoch must stay as they
  // are.
  const std::vector<Case> cases = {
      {"404", RelayReply::code(404, "remote_not_found"), "remote_not_found", true},
      {"409", RelayReply::code(409, "remote_conflict"), "remote_conflict", true},
      {"oversize reply", RelayReply::oversize(false), "remote_response_too_large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->script(RelayRoute::list_devices, RelayReply::json(200, R"({"devices":[]})"));
    ASSERT_TRUE(get("/devices"));
    // A row of another kind and key, so that there are two: emptying must take this one as well,
    // not just the row of the path that failed.
    put_row(std::string(64, 'f'), "resource", R"({"resource":{},"data":""})", "2020-01-01T00:00:00Z");
    const std::uint64_t epoch = cache_epoch(*host);
    relay_->script(RelayRoute::list_devices, c.failure);
    EXPECT_EQ(shown(get("/devices")), "error: " + c.error);
    EXPECT_EQ(cache_count(), c.emptied ? 0u : 2u);
    // Emptying moves the epoch on by exactly one.
    EXPECT_EQ(cache_epoch(*host), c.emptied ? epoch + 1 : epoch);
    // The oversize case leaves both rows behind; each case has to start with none.
    f.exec("DELETE FROM remote_cache");
  }
}

TEST_F(RemoteCache, AReplyRacingAnInvalidationOrACloseIsDropped) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
  };
  // The close case must stay last: nothing sets closed back to false, and the check after the loop
  // relies on it.
  const std::vector<Case> cases = {
      {"invalidation", [this] { run(invalidate_cache(host)); }},
      {"close",
       [this] {
         // The state is shared with tasks on the executor, so it is changed only under the host's
         // lock.
         std::lock_guard guard(host->host_lock);
         host->state.closed = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log isn't cleared between cases, so this read's request is recognised as the one after
    // those already counted.
    const std::size_t before = relay_->count(RelayRoute::list_devices);
    auto reply = RelayReply::json(200, R"({"devices":[]})");
    // Holds the reply back long enough for the invalidation or the close to happen while the read
    // is still waiting.
    reply.delay = 400ms;
    relay_->script(RelayRoute::list_devices, reply);
    // Spawned and not run to its end, so this thread is free to act in the meantime.
    auto reading = async::spawn(host->executor(), cached_get(host, "/devices"));
    // The request must have reached the relay before the state changes; otherwise the read could
    // start after the change and there would be no race.
    ASSERT_TRUE(relay_->wait_requests(RelayRoute::list_devices, before + 1));
    c.meanwhile();
    auto joined = reading.join_blocking(10s);
    ASSERT_TRUE(joined);
    // There are two layers: the join's own result, then the read's, which carries the error.
    EXPECT_EQ(shown(std::move(*joined).value()), "error: remote_profile_changed");
    EXPECT_EQ(cache_count(), 0u);
  }
  // Once closed, a failing relay is not answered from the cache either.
  put_row(read_key(kBase, "/devices"), "read", R"({"devices":[]})", "2020-01-01T00:00:00Z");
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  // The planted row matches the path, so the relay's error shows that the closed state kept it
  // from being served.
  EXPECT_EQ(shown(get("/devices")), "error: remote_busy");
}

TEST_F(RemoteCache, ALinkToAnotherAccountNeverSeesTheRowsOfTheFirst) {
  relay_->script(RelayRoute::list_devices, RelayReply::json(200, R"({"devices":[{"id":"first"}]})"));
  ASSERT_TRUE(get("/devices"));
  link("https://other.example/");
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  // The first account's row must not stand in for the reply of the second, even though the path is
  // the same.
  EXPECT_EQ(shown(get("/devices")), "error: remote_busy");
  EXPECT_NE(read_key(kBase, "/devices"), read_key("https://other.example/", "/devices"));
}

TEST_F(RemoteCache, NoLinkSendsNothing) {
  auto bare = remote_host::RemoteHost::make(f.runtime.executor(), f.runtime.clock());
  bare->start(f.services, std::nullopt);
  // Counts requests on all routes, so a request to any other route would be noticed as well.
  const std::size_t before = relay_->requests().size();
  EXPECT_EQ(shown(run(cached_get(bare, "/devices"))), "error: remote_unavailable");
  EXPECT_EQ(relay_->requests().size(), before);
  bare->stop();
}

// The bounds, on the store module directly: rows of chosen times, then one write.
class RemoteCacheBounds : public ::testing::Test {
 protected:
  void put_row(const std::string& key, const std::string& value, const std::string& at) {
    f.exec("INSERT INTO remote_cache(key, kind, value, at) VALUES('" + key + "','read','" + value + "','" + at + "')");
  }
  // The guard holds the store's lock and lends its connection, so it has to outlive the write.
  Result<void> write(const std::string& key, const json::Value& value) {
    auto guard = lock_for_test(*f.services->store);
    return store::remote::write_cached(guard.connection(), key, "resource", value);
  }
  // Oldest first, with the key deciding between equal times.
  std::vector<std::string> keys() { return f.rows("SELECT key FROM remote_cache ORDER BY at, key"); }
  // Fixed width makes text order equal time order: 65 gives "2020-01-01T00:01:05Z". Values from 0
  // to 3599 keep the minutes in range. Rows planted with these times are older than anything write
  // stores.
  static std::string at(int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2020-01-01T00:%02d:%02dZ", second / 60, second % 60);
    return text;
  }

  testing::MethodFixture f;
};

TEST_F(RemoteCacheBounds, TheHundredLatestRowsStayAndTheOldestGoFirst) {
  // Starting at 1000 gives all keys the same length, k1000 to k1099, with k1000 the oldest.
  for (int i = 0; i < 100; ++i) put_row("k" + std::to_string(1000 + i), "1", at(i));
  ASSERT_TRUE(write("new", json::Value(2)));
  const auto left = keys();
  ASSERT_EQ(left.size(), 100u);
  // The new row made 101, so only k1000 had to go.
  EXPECT_EQ(left.front(), "k1001");
  EXPECT_EQ(left.back(), "new");
  // A second write of the same key replaces its row and keeps its kind.
  ASSERT_TRUE(write("k1050", json::Value(3)));
  // The write passes the kind "resource", yet the planted "read" remains; only the value is
  // replaced.
  EXPECT_EQ(f.rows("SELECT kind, value FROM remote_cache WHERE key='k1050'"), std::vector<std::string>{"read|3"});
  EXPECT_EQ(keys().size(), 100u);
}

TEST_F(RemoteCacheBounds, TheTextBoundDeletesOldestFirstAndAnOversizeValueReplacesNothing) {
  // With its two quotes each value takes 3000002 characters: two rows make 6000004 and fit, three
  // make 9000006 and don't.
  const std::string third(3000000, 'x');
  put_row("a", "\"" + third + "\"", at(1));
  put_row("b", "\"" + third + "\"", at(2));
  // Writing a third of these passes 8388608 characters: only the oldest goes.
  ASSERT_TRUE(write("c", json::Value(third)));
  EXPECT_EQ(keys(), (std::vector<std::string>{"b", "c"}));

  // A value over the bound alone is not kept: the key's older row goes, the others stay.
  put_row("big", "1", at(3));
  // The two quotes of the JSON text count too, so this value is two characters over the bound.
  ASSERT_TRUE(write("big", json::Value(std::string(store::remote::kCacheCharacters, 'y'))));
  EXPECT_EQ(keys(), (std::vector<std::string>{"b", "c"}));

  // Exactly at the bound it is kept, and the rest make room for it.
  ASSERT_TRUE(write("edge", json::Value(std::string(store::remote::kCacheCharacters - 2, 'z'))));
  EXPECT_EQ(keys(), std::vector<std::string>{"edge"});

  // The bound counts characters, not bytes: two-byte characters up to it are kept, one more is not.
  std::string wide;
  // Adds two characters fewer than the bound, again for the quotes. In bytes the text is nearly
  // twice the bound, so a count of bytes would refuse it.
  for (std::size_t i = 0; i + 2 < store::remote::kCacheCharacters; ++i) wide += "\xc3\xa9";
  ASSERT_TRUE(write("wide", json::Value(wide)));
  EXPECT_EQ(keys(), std::vector<std::string>{"wide"});
  ASSERT_TRUE(write("wider", json::Value(wide + "\xc3\xa9")));
  // The refused value had no older row under its key, so nothing is deleted.
  EXPECT_EQ(keys(), std::vector<std::string>{"wide"});
}

}  // namespace
}  // namespace kovra::runtime::remote_control
