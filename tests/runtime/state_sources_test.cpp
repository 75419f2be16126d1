// Sources of streamed answers: citation events, the response audit, and merging into messages.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/runtime/store/model_streams.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using agent_types::hosted::Citation;

// The rows cover an empty list, a value that is not a list, a payload that is not an object, and
// the order of the result: citations come before sources even when the payload has them the other
// way round.
TEST(StateSources, MergeCopiesOnlyNonEmptyLists) {
  const struct {
    const char* payload;
    const char* merged;
  } cases[] = {
      {R"({"citations":[],"sources":[{"url":"u","title":"t"}]})", R"({"id":"s","sources":[{"url":"u","title":"t"}]})"},
      {R"({"citations":[1],"sources":"no"})", R"({"id":"s","citations":[1]})"},
      {R"([1])", R"({"id":"s"})"},
      {R"({"sources":[2],"citations":[1]})", R"({"id":"s","citations":[1],"sources":[2]})"},
  };
  for (const auto& c : cases) {
    json::Object target;
    target["id"] = "s";
    merge_sources(target, json::parse(c.payload).value());
    // Compared as text so that the order of members counts, and so that losing the existing "id"
    // would show.
    EXPECT_EQ(json::to_string(target), c.merged) << c.payload;
  }
}

TEST(StateSources, CitationEventsAndTheResponseAuditFollowTheirStream) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  ASSERT_TRUE(open_stream(store, "resp", "run", "conv"));
  // Appending nothing still succeeds and gives an event whose citations are an empty list, not a
  // missing member.
  auto empty = append_stream_sources(store, "resp", "run", "conv", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_string(empty->at("data").at("citations")), "[]");
  // The stream belongs to 'run', so another run cannot append to it even with the right response
  // id.
  EXPECT_FALSE(append_stream_sources(store, "resp", "other-run", "conv", {}));
  const Citation a{"https://a", "A", 1, 5, std::string("passage")};
  const Citation b{"https://b", "B", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(append_stream_sources(store, "resp", "run", "conv", {a}));
  // 'a' is sent a second time along with 'b', yet the stream ends up with it once: repeats are
  // merged, and first arrival sets the order.
  ASSERT_TRUE(append_stream_sources(store, "resp", "run", "conv", {a, b}));
  auto latest = latest_stream(store, std::string("run"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(json::to_string(latest->stream.at("citations")),
            R"([{"url":"https://a","title":"A","start":1,"end":5,"cited_text":"passage"},)"
            R"({"url":"https://b","title":"B","start":null,"end":null,"cited_text":null}])");
  // No web sources were added, so the member is absent instead of empty.
  EXPECT_FALSE(latest->stream.as_object().contains("sources"));
  auto read = read_citations(latest->stream.at("citations"));
  ASSERT_TRUE(read);
  // The nulls written for 'b' are read back as missing values, so both citations survive the round
  // trip.
  EXPECT_EQ(*read, (std::vector<Citation>{a, b}));
  EXPECT_FALSE(read_citations(json::parse(R"([{"url":"u","title":"t","start":-1}])").value()));
  EXPECT_FALSE(read_web_sources(json::parse(R"([{"url":"u"}])").value()));

  // Only the version and the usage are filled in, which is why the provider's response id is null
  // in the event.
  agent_types::hosted::HostedTranscript hosted;
  hosted.version = agent_types::hosted::HostedTranscript::kVersion;
  hosted.usage = json::parse(R"({"input_tokens":3})").value();
  auto audit = record_response_audit(store, "resp", "run", "conv", "openai", hosted);
  ASSERT_TRUE(audit) << audit.error().message;
  const auto& data = audit->at("data").as_object();
  EXPECT_TRUE(data.at("provider_response_id").is_null());
  EXPECT_EQ(json::to_string(data.at("provider_usage")), R"({"input_tokens":3})");
  const auto entry = json::parse(text_of(db, "SELECT payload FROM transcript WHERE kind='response_audit'")).value();
  const auto& parts = entry.at("parts").as_array();
  // There is no text to keep, so the entry holds the provider part alone.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].at("kind"), "provider");
  // JSON objects keep insertion order here, so this pins that the id of the displayed response is
  // added last.
  EXPECT_EQ((entry.as_object().end() - 1)->key(), "ui_response_id");
  // 'gone' was never opened as a stream, so there is nothing to audit.
  EXPECT_FALSE(record_response_audit(store, "gone", "run", "conv", "openai", hosted));
}

}  // namespace
}  // namespace kovra::runtime::store
