// The conversation read model and the tool results page over a fixture conversation, held to
// golden JSON (tests/runtime/data/*.golden.json; KOVRA_UPDATE_GOLDEN=1 rewrites them).

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/tool_results_page.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

const std::string kData = KOVRA_TEST_DATA_DIR;
constexpr std::int64_t kNoCursor = INT64_MAX;

void expect_golden(const json::Value& value, const std::string& name) {
  const std::string path = kData + "/" + name;
  const std::string text = json::to_pretty_string(value) + "\n";
  if (std::getenv("KOVRA_UPDATE_GOLDEN") != nullptr) {
    write_file(path, text);
    return;
  }
  EXPECT_EQ(text, read_file(path)) << "golden " << name;
}

// The fixture rows plus a hosted answer whose transcript carries web sources but no citations.
void load_fixture(Store::Locked& store) {
  auto& db = store.connection();
  ASSERT_TRUE(db.exec(read_file(kData + "/conversation_fixture.sql")));
  agent_types::hosted::HostedTranscript hosted;
  hosted.version = agent_types::hosted::HostedTranscript::kVersion;
  hosted.sources = {{"https://hue.example/citadel", "Citadel"}};
  agent_types::context::Message answer;
  answer.role = "assistant";
  answer.parts = {agent_types::context::Part::Text{"Day one: Hue."},
                  agent_types::context::Part::Provider{"openai", hosted.value()}};
  auto payload = answer.to_value();
  payload.as_object()["ui_response_id"] = "m-2";
  ASSERT_TRUE(append_transcript(db, "c-1", "r-1", "message", payload));
}

struct Fixture {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  Store::Locked store = lock_for_test(handle);
  Fixture() { load_fixture(store); }
};

TEST(ConversationRead, FixtureConversationMatchesGolden) {
  Fixture fx;
  auto read = get_conversation(fx.store, "c-1");
  ASSERT_TRUE(read) << read.error().message;
  expect_golden(json::Value(*read), "conversation_read.golden.json");
}

TEST(ConversationRead, UnknownOrDifferentlyCasedIdIsNotFound) {
  Fixture fx;
  for (const char* id : {"c-404", "C-1", ""}) {
    auto read = get_conversation(fx.store, id);
    ASSERT_FALSE(read) << id;
    EXPECT_EQ(read.error().message, kConversationNotFound);
  }
}

TEST(ConversationRead, EmptyConversationHasEmptySections) {
  Fixture fx;
  ASSERT_TRUE(fx.store.connection().exec(
      "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c-empty','New','t','t')"));
  auto read = get_conversation(fx.store, "c-empty");
  ASSERT_TRUE(read);
  for (const char* member : {"messages", "activities", "runs", "queued_inputs", "agents"}) {
    EXPECT_TRUE(read->at(member).as_array().empty()) << member;
  }
  EXPECT_TRUE(read->at("approval").is_null());
  EXPECT_EQ(json::to_string(read->at("context")), R"({"checkpoint_id":null,"stats":null})");
}

TEST(ConversationRead, NewestContextEventDecidesTheStatistics) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* stats;
  };
  const std::vector<Case> cases = {
      {"context.stats", R"({"tokens":9})", R"({"tokens":9})"},
      {"context.compacted", R"({"reason":"size"})", "null"},
      {"context.compaction.failed", R"({"initial_stats":{"tokens":3}})", R"({"tokens":3})"},
      {"context.compaction.failed", R"({"initial_stats":5})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + std::string(c.payload));
    Fixture fx;
    auto stmt = fx.store.connection().prepare(
        "INSERT INTO runtime_events(id,conversation_id,run_id,kind,payload,created_at) "
        "VALUES('e-new','c-1','r-2',?1,?2,'t')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, c.kind));
    ASSERT_TRUE(stmt->bind_text(2, c.payload));
    ASSERT_TRUE(stmt->run());
    auto read = get_conversation(fx.store, "c-1");
    ASSERT_TRUE(read);
    EXPECT_EQ(json::to_string(read->at("context").at("stats")), c.stats);
  }
}

TEST(ToolResultsPage, FixturePageMatchesGolden) {
  Fixture fx;
  auto page = tool_results(fx.store, "c-1", kNoCursor);
  ASSERT_TRUE(page) << page.error().message;
  expect_golden(json::Value(*page), "tool_results_page.golden.json");
}

TEST(ToolResultsPage, SingleInvocationOnlyWhenItQualifies) {
  Fixture fx;
  struct Case {
    const char* conversation;
    const char* invocation;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {"c-1", "inv-w", 1}, {"c-1", "inv-r", 0}, {"c-1", "inv-open", 0}, {"c-other", "inv-w", 0}, {"c-404", "inv-w", 0},
  };
  for (const auto& c : cases) {
    auto page = tool_results(fx.store, c.conversation, kNoCursor, std::string(c.invocation));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at("items").as_array().size(), c.items) << c.conversation << "/" << c.invocation;
    EXPECT_TRUE(page->at("next_cursor").is_null());
  }
}

TEST(ToolResultsPage, PagesOfThirtyChainThroughTheCursor) {
  for (const int total : {30, 31, 61}) {
    SCOPED_TRACE(total);
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    for (int i = 0; i < total; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(store.connection().exec(
          "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
          "arguments,state,result,result_sequence) VALUES('i" + n + "','c','r','resp','call" + n + "'," + n +
          ",1,'write','{}','finalized','{}'," + n + ")"));
    }
    std::int64_t cursor = kNoCursor;
    int seen = 0;
    for (int pages = 0; pages < 5; ++pages) {
      auto page = tool_results(store, "c", cursor);
      ASSERT_TRUE(page);
      const auto& items = page->at("items").as_array();
      seen += static_cast<int>(items.size());
      if (page->at("next_cursor").is_null()) break;
      EXPECT_EQ(items.size(), 30u);
      cursor = page->at("next_cursor").as_int64();
      EXPECT_EQ(cursor, items.back().at("sequence").as_int64());
    }
    EXPECT_EQ(seen, total);
  }
}

TEST(ToolResultsPage, CommandPreviewTakesTheFirstLineThatIsNotBlank) {
  const std::string long_line(250, 'x');
  struct Case {
    std::string command;
    std::optional<std::string> preview;
  };
  const std::vector<Case> cases = {
      {"ls -la", "ls -la"},
      {"\n  \n\t make test \nrm -rf /", "make test"},
      {long_line, std::string(200, 'x')},
      {std::string(199, 'x') + "ộộ", std::string(199, 'x') + "ộ"},
      {" \n\t\n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_preview(c.command), c.preview) << c.command;
}

}  // namespace
}  // namespace kovra::runtime::store
