// Run states, the run annotation of history replies, and the retrieval capabilities.

#include "kovra/agent_history/lifecycle.hpp"

#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "kovra/agent_history/capabilities.hpp"

namespace kovra::agent_history {
namespace {

using testing::JournalDb;
using testing::text_message;

TEST(Lifecycle, RunStatesAndAnnotation) {
  JournalDb j;
  // r2 gets no row although an entry names it, and r3 belongs to the other conversation: one run
  // without a state and one out of scope.
  j.exec("INSERT INTO runs VALUES('r1','c1','completed'),('r3','c2','failed')");
  const auto s1 = j.append("c1", text_message("a"), "r1");
  const auto s2 = j.append("c1", text_message("b"), "r2");
  const auto other = j.append("c2", text_message("c"), "r3");

  // The repeated r1 yields one entry in the map. r2 and r3 are simply absent and cause no error.
  const std::vector<std::string> ids = {"r1", "r2", "r1", "r3"};
  auto states = lifecycle::run_states(j.db, IndexLayout::desktop, "c1", ids);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(*states, (std::map<std::string, std::string>{{"r1", "completed"}}));

  // Mixes objects to annotate with ones to leave alone: an entry of another conversation, a
  // sequence given as a string, an object without a sequence, a bare number, and `neighbors` as an
  // object where an array is usual.
  auto reply = json::parse(R"({"sequence":)" + std::to_string(s1) + R"(,"run_status":"old","entries":[{"sequence":)" +
                           std::to_string(s2) + R"(},{"sequence":)" + std::to_string(other) +
                           R"(},{"sequence":"1"},{"text":"x"},7],"neighbors":{"sequence":1}})");
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(lifecycle::annotate(j.db, IndexLayout::desktop, "c1", *reply).has_value());
  // The old `run_status` is overwritten where it stands, while the new `run_id` goes to the end.
  // The entry of r2 gets "unknown", because the entry is in the conversation but its run has no
  // row.
  EXPECT_EQ(json::to_string(*reply),
            R"({"sequence":)" + std::to_string(s1) + R"(,"run_status":"completed","entries":[{"sequence":)" +
                std::to_string(s2) + R"(,"run_id":"r2","run_status":"unknown"},{"sequence":)" + std::to_string(other) +
                R"(},{"sequence":"1"},{"text":"x"},7],"neighbors":{"sequence":1},"run_id":"r1"})");
}

TEST(Lifecycle, CapabilitiesAreLexicalOnly) {
  EXPECT_EQ(json::to_string(embedding::capabilities()),
            R"({"mode":"lexical","semantic_available":false,"embedding_adapters":[],)"
            R"("configuration":{"semantic_enabled":false,"embedding":null}})");
  embedding::RetrievalConfiguration configured;
  // Filled by position, so the members' order matters: the four strings, the two numbers and the
  // last string must come out under the names expected below. Setting an embedding leaves
  // `semantic_enabled` false.
  configured.embedding = embedding::EmbeddingIdentity{"a", "m", "r", "t", 8, 512, "f"};
  EXPECT_EQ(json::to_string(embedding::to_value(configured)),
            R"({"semantic_enabled":false,"embedding":{"adapter":"a","model":"m","revision":"r",)"
            R"("tokenizer_revision":"t","dimensions":8,"max_input_tokens":512,"format_revision":"f"}})");
}

}  // namespace
}  // namespace kovra::agent_history
