#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_types/summary.hpp"

namespace kovra::agent_types {
namespace {

constexpr const char* kFormat = "Tóm tắt không đúng định dạng; lịch sử được giữ nguyên.";
constexpr const char* kEmptyOrLong = "Tóm tắt trống hoặc quá dài; lịch sử được giữ nguyên.";

const std::string kObject =
    R"({"goal":"Ship it","constraints_and_decisions":["c"],"completed":[],"in_progress_and_blocked":[],)"
    R"("next_steps":["n"],"resources":["a.txt"],"exact_details_and_refs":[]})";

// A well-formed summary whose compact text is exactly `bytes` long, padded inside `goal`.
std::string object_of_size(std::size_t bytes, const std::string& filler) {
  const std::string head = R"({"goal":")";
  const std::string tail =
      R"(","constraints_and_decisions":[],"completed":[],"in_progress_and_blocked":[],"next_steps":[],)"
      R"("resources":[],"exact_details_and_refs":[]})";
  std::string goal;
  while (head.size() + goal.size() + filler.size() + tail.size() <= bytes) goal += filler;
  while (head.size() + goal.size() + tail.size() < bytes) goal += 'x';
  return head + goal + tail;
}

TEST(Summary, Parse) {
  struct Case {
    const char* name;
    std::string answer;
    const char* message;  // nullptr: reads
  };
  const Case cases[] = {
      {"json fence", "```json\n" + kObject + "\n```", nullptr},
      {"plain fence", "```\n" + kObject + "\n```", nullptr},
      {"white space around", " \n\t" + kObject + "\n\u00a0", nullptr},
      {"fence on one line", "```json" + kObject + "```", nullptr},
      {"json fence without closing", "```json\n" + kObject, kFormat},
      {"JSON in capitals is a plain fence", "```JSON\n" + kObject + "\n```", kFormat},
      {"prose before the fence", "Here:\n```json\n" + kObject + "\n```", kFormat},
      {"text after the object", kObject + " done", kFormat},
      {"second object", kObject + kObject, kFormat},
      {"eighth member", kObject.substr(0, kObject.size() - 1) + R"(,"notes":[]})", kFormat},
      {"missing resources",
       R"({"goal":"g","constraints_and_decisions":[],"completed":[],"in_progress_and_blocked":[],"next_steps":[],)"
       R"("exact_details_and_refs":[]})",
       kFormat},
      {"duplicate goal", R"({"goal":"a",)" + kObject.substr(1), kFormat},
      {"list of numbers",
       R"({"goal":"g","constraints_and_decisions":[1],"completed":[],"in_progress_and_blocked":[],"next_steps":[],)"
       R"("resources":[],"exact_details_and_refs":[]})",
       kFormat},
      {"array form", R"(["g",[],[],[],[],[],[]])", nullptr},
      {"blank goal",
       R"({"goal":"   ","constraints_and_decisions":[],"completed":[],"in_progress_and_blocked":[],"next_steps":[],)"
       R"("resources":[],"exact_details_and_refs":[]})",
       kEmptyOrLong},
      {"32000 bytes", object_of_size(32000, "x"), nullptr},
      {"32001 bytes", object_of_size(32001, "x"), kEmptyOrLong},
      {"32001 bytes of Vietnamese", object_of_size(32001, "ữ"), kEmptyOrLong},
      {"32000 bytes fenced", "```json\n" + object_of_size(32000, "x") + "\n```", nullptr},
      {"overlong and malformed", object_of_size(40000, "x") + ",", kFormat},
      {"empty", "", kFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Summary::parse(c.answer);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto read = Summary::parse("```json\n" + kObject + "\n```");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->goal, "Ship it");
  EXPECT_EQ(read->resources, std::vector<std::string>{"a.txt"});
  // Texts are kept as written.
  auto untrimmed = Summary::parse(
      R"({"goal":" g ","constraints_and_decisions":[" c "],"completed":[],"in_progress_and_blocked":[],)"
      R"("next_steps":[],"resources":[],"exact_details_and_refs":[]})");
  ASSERT_TRUE(untrimmed);
  EXPECT_EQ(untrimmed->goal, " g ");
  EXPECT_EQ(untrimmed->constraints_and_decisions[0], " c ");
}

TEST(Summary, WrittenWithAllSevenMembers) {
  Summary s;
  s.goal = "g";
  s.completed = {"one", "two"};
  std::string text;
  json::StringSink sink(text);
  s.to_json(sink);
  EXPECT_EQ(text,
            R"({"goal":"g","constraints_and_decisions":[],"completed":["one","two"],"in_progress_and_blocked":[],)"
            R"("next_steps":[],"resources":[],"exact_details_and_refs":[]})");
  EXPECT_EQ(json::to_string(s.to_value()), text);
  auto back = Summary::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ModelFailure, DisplayIsTheMessageAlone) {
  ModelFailure empty{ModelFailureKind::Cancelled, "", json::Value()};
  EXPECT_EQ(empty.display(), "");
  ModelFailure rejected{ModelFailureKind::ProviderRejected, "Nhà cung cấp từ chối.",
                        json::parse(R"({"http_status":400})").value()};
  EXPECT_EQ(rejected.display(), "Nhà cung cấp từ chối.");
}

}  // namespace
}  // namespace kovra::agent_types
