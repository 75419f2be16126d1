// Conversation resources: what a run may publish (names, sources, sizes, image dimensions, the
// per-response batch), that a repeat answers the first manifest, and that a refused or cancelled
// publication leaves no row and no line.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/store/resources.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store::resources {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// Writes the most significant byte first, as PNG stores its integers: 8000 is 0x1F40 and becomes
// 00 00 1F 40. The braces build the string from four characters, so zero bytes stay in it.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The signature and header chunk of a PNG of that size (no pixels: only the header is read).
std::string png(std::uint32_t width, std::uint32_t height) {
  // The explicit lengths matter: the last literal contains zero bytes, and without the 5 the
  // string would end after two. The 13 is the length of the header chunk's data, made of four
  // bytes of width, four of height and these five.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
         std::string("\x08\x06\0\0\0", 5);
}

// Members are destroyed in reverse order, so the directory, declared first, outlives the store
// opened inside it, and `lines` outlives the feed that writes to it.
struct Fixture {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  std::vector<std::string> lines;
  // Each announced record becomes one entry, which lets tests count announcements and parse what
  // they carried.
  EventFeed feed{[this](std::span<const json::Object> records) {
    for (const auto& record : records) lines.push_back(json::to_string(json::Value(record)));
  }};
  SourceGrant grant;

  // The store, held for one step: a publication's line reaches `lines` once its hold let go.
  Store::Locked hold() { return lock_for_test(handle); }

  Fixture() {
    auto store = hold();
    auto& db = store.connection();
    std::string sql =
        "INSERT INTO conversations VALUES('c','t','x','x',NULL),('c2','t','x','x',NULL);"
        "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
        "VALUES('r','c','q1','f','running','p','m','x'),('r2','c','q2','f','running','p','m','x');";
    // All 25 invocations belong to the response `resp` and therefore count against the same batch.
    // That is more than the 20 it may hold, so there are calls left to try beyond the limit.
    for (int i = 0; i < 25; ++i) {
      const std::string n = std::to_string(i);
      sql += "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
             "arguments,state) VALUES('inv-" + n + "','c','r','resp','call-" + n + "'," + n +
             ",1,'conversation_publish','{}','validated');";
    }
    // A constructor can't use the fatal gtest assertions, since they return from the function, so
    // a failed seed throws.
    if (!db.exec(sql)) throw std::runtime_error("fixture");
    std::filesystem::create_directories(dir / "ws");
    write_file(dir / "ws" / "plan.md", "# Plan\n");
    write_file(dir / "ws" / "shot.png", png(8000, 5000));
    // One pixel column more than `shot.png`: 8000 x 5000 is 40,000,000 pixels and is accepted,
    // 8001 x 5000 is 40,005,000 and is refused.
    write_file(dir / "ws" / "huge.png", png(8001, 5000));
    grant.workspace = (dir / "ws").string();
  }

  void observe(std::string id, std::string run, std::string source, std::string image) {
    auto store = hold();
    auto stmt = store.connection().prepare(
        "INSERT INTO observations(id,conversation_id,run_id,payload,created_at) VALUES(?1,'c',?2,?3,'x')");
    json::Object payload{{"observation_id", id}, {"image_base64", image}, {"publication_source", source}};
    // The chain stops at the first failure, so a statement that didn't prepare is never
    // dereferenced. The assertion leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(stmt && stmt->bind_text(1, id) && stmt->bind_text(2, run) &&
                stmt->bind_text(3, json::to_string(json::Value(payload))) && stmt->run());
  }

  // `arguments` must be valid JSON, as the parse result is unwrapped unchecked. The hold ends with
  // this function, so the publication's line is already in `lines` when the caller looks.
  Result<json::Value> publish(std::string invocation, std::string arguments, async::CancellationToken token = {}) {
    auto store = hold();
    return record(store, feed, {"c", "r", std::move(invocation)}, json::parse(arguments).value(), grant,
                  json::Value(json::Object()), token);
  }
};

TEST(Resources, PublicationIsCheckedBeforeAnythingIsWritten) {
  Fixture fx;
  // Of the four observations only this one may be published. The others differ in one point each:
  // the source, the run they belong to, or an empty image.
  fx.observe("o-browser", "r", "browser", base64::encode(png(10, 20)));
  fx.observe("o-desktop", "r", "desktop", base64::encode(png(10, 20)));
  fx.observe("o-other-run", "r2", "browser", base64::encode(png(10, 20)));
  fx.observe("o-no-image", "r", "browser", "");
  const std::string n255(255, 'n');
  struct Case {
    std::string arguments;
    std::string expect;  // mime|width|height of the manifest, or the error code
  };
  // In these raw strings `a\\b` is JSON's escape for a single backslash. With "n255" the ".md"
  // makes 258 bytes, and cutting three gives exactly 255, the longest name accepted. An
  // observation takes precedence over a path, which is why "nowhere" does no harm.
  const std::vector<Case> cases = {
      {R"({"name":"plan.md","path":"plan.md"})", "text/markdown|null|null"},
      {R"({"name":")" + n255 + R"(.md","path":"plan.md"})", "resource_name_invalid"},  // 258 bytes
      {R"({"name":")" + n255.substr(3) + R"(.md","path":"plan.md"})", "text/markdown|null|null"},
      {R"({"name":"a/b.md","path":"plan.md"})", "resource_name_invalid"},
      {R"({"name":"a\\b.md","path":"plan.md"})", "resource_name_invalid"},
      {R"({"name":"..","path":"plan.md"})", "resource_name_invalid"},
      {R"({"name":"x.md"})", "resource_path_denied"},
      {R"({"name":"x.md","path":"../plan.md"})", "resource_path_denied"},
      {R"({"name":"shot.png","path":"shot.png"})", "image/png|8000|5000"},
      {R"({"name":"huge.png","path":"huge.png"})", "resource_image_too_large"},
      {R"({"name":"shot.jpg","path":"shot.png"})", "resource_type_unsupported"},
      {R"({"name":"seen.png","observation_id":"o-browser","path":"nowhere"})", "image/png|10|20"},
      {R"({"name":"seen.png","observation_id":"o-desktop"})", "resource_observation_denied"},
      {R"({"name":"seen.png","observation_id":"o-other-run"})", "not_found"},
      {R"({"name":"seen.png","observation_id":"o-no-image"})", "resource_size_invalid"},
  };
  // Every case needs an invocation of its own, because a second publication under the same one
  // would answer with the first manifest and not check the new arguments.
  int invocation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 80));
    auto manifest = fx.publish("inv-" + std::to_string(invocation++), c.arguments);
    std::string got;
    if (manifest) {
      // Width and height go through the JSON writer so that a file without dimensions reads as
      // "null" and an image as its plain number.
      got = std::string(manifest->at("mime").as_string()) + "|" + json::to_string(manifest->at("width")) + "|" +
            json::to_string(manifest->at("height"));
    } else {
      got = manifest.error().code;
    }
    EXPECT_EQ(got, c.expect);
  }
  // One message, one row and one line for each accepted publication, none for the rest.
  auto store = fx.hold();
  auto& db = store.connection();
  // The four are `plan.md` under its own name and under the 255-byte one, `shot.png`, and the
  // browser observation.
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM conversation_resources"), Rows{"4"});
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM messages WHERE role='assistant' AND content=''"), Rows{"4"});
  EXPECT_EQ(fx.lines.size(), 4u);
}

TEST(Resources, RepeatAnswersTheFirstManifestAndGetReturnsTheBytes) {
  Fixture fx;
  auto first = fx.publish("inv-1", R"({"name":"plan.md","path":"plan.md"})");
  ASSERT_TRUE(first) << first.error().message;
  // The file changes between the two calls, and the second also asks for another name. Only a
  // manifest taken from the stored publication can still equal the first.
  write_file(fx.dir / "ws" / "plan.md", "# Changed\n");
  auto again = fx.publish("inv-1", R"({"name":"other.md","path":"plan.md"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_string(*again), json::to_string(*first));
  // The temporary hold lives just to the end of this check, so the later steps can take the store
  // again.
  EXPECT_EQ(rows_of(fx.hold().connection(), "SELECT count(*) FROM conversation_resources"), Rows{"1"});
  ASSERT_EQ(fx.lines.size(), 1u);
  const auto line = json::parse(fx.lines[0]).value();
  EXPECT_EQ(line.at("kind"), "message.completed");
  // The announcement carries the same manifest the caller received, as the one resource of the
  // completed message.
  EXPECT_EQ(json::to_string(line.at("data").at("message").at("resources").at(0)), json::to_string(*first));

  const std::string id(first->at("id").as_string());
  auto store = fx.hold();
  auto got = get(store, "c", id);
  ASSERT_TRUE(got);
  const auto bytes = base64::decode_strict(got->at("data").as_string()).value();
  // The bytes are those of the first publication although the file now says "# Changed": the
  // content was stored, not the path.
  EXPECT_EQ(bytes, "# Plan\n");
  EXPECT_EQ(sha256_hex(bytes), first->at("sha256").as_string());
  // The right id under another conversation finds nothing, so an id alone doesn't give access.
  EXPECT_FALSE(get(store, "c2", id));
}

TEST(Resources, OneResponseHoldsAtMostTwentyAndCancelledCallsWriteNothing) {
  Fixture fx;
  async::CancellationToken cancelled;
  cancelled.cancel();
  // The same `inv-0` is published successfully in the loop below, which shows that a cancelled
  // call doesn't use up its invocation.
  auto refused = fx.publish("inv-0", R"({"name":"plan.md","path":"plan.md"})", cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, agent_core::coordinator::kCancelled);
  for (int i = 0; i < 20; ++i) {
    auto accepted = fx.publish("inv-" + std::to_string(i), R"({"name":"plan.md","path":"plan.md"})");
    ASSERT_TRUE(accepted) << i << ": " << accepted.error().message;
  }
  // The twenty-first publication of one response, made under an invocation that has not published
  // before, so it can't be answered as a repeat.
  auto over = fx.publish("inv-20", R"({"name":"plan.md","path":"plan.md"})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kBatchLimit);
  EXPECT_EQ(rows_of(fx.hold().connection(), "SELECT count(*) FROM conversation_resources"), Rows{"20"});
  EXPECT_EQ(fx.lines.size(), 20u);
  // `inv-24` has published nothing itself; the usage reported is that of the whole response it
  // belongs to.
  auto usage = batch_usage(fx.hold().connection(), "r", "inv-24");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->first, 20);
  // "# Plan\n" is 7 bytes, so twenty copies add up to 140. Identical content is counted every
  // time.
  EXPECT_EQ(usage->second, 20 * 7);
}

// The run's request id names a remote command whose scope was never bound: the command's
// authority is missing, so nothing is stored and nothing is announced.
TEST(Resources, ARunOfARemoteCommandPublishesOnlyWithinTheCommandsScope) {
  Fixture fx;
  // The link is the id `q1`, which the fixture gave run `r` as its client request id. Just a
  // receipt and a grant revision are inserted, so the command is known but its scope has no
  // further detail.
  ASSERT_TRUE(fx.hold().connection().exec("INSERT INTO remote_receipts VALUES('q1','f','accepted',NULL,NULL,'t');"
                                         "INSERT INTO remote_run_scopes(command_id,grant_revision) VALUES('q1',1)"));
  auto refused = fx.publish("inv-0", R"({"name":"plan.md","path":"plan.md"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "remote_input_scope_missing");
  EXPECT_EQ(rows_of(fx.hold().connection(), "SELECT count(*) FROM conversation_resources"), Rows{"0"});
  EXPECT_EQ(rows_of(fx.hold().connection(), "SELECT count(*) FROM messages"), Rows{"0"});
  EXPECT_TRUE(fx.lines.empty());
}

}  // namespace
}  // namespace kovra::runtime::store::resources
