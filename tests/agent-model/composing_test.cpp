#include <gtest/gtest.h>

#include "kovra/agent_model/composing.hpp"

namespace kovra::agent_model::composing {
namespace {

std::string members_text(const PartialObject::Members& members) {
  std::string out;
  for (const auto& [k, v] : members) out += k + "=" + v + ";";
  return out;
}

TEST(PartialObject, ReadsCompleteStringMembersHoweverTheTextArrives) {
  struct Case {
    const char* text;
    const char* members;
  };
  const std::vector<Case> cases = {
      {R"({"path": "/tmp/a", "mode": "r"})", "path=/tmp/a;mode=r;"},
      {R"({"path": "/tmp/a", "mo)", "path=/tmp/a;"},
      {R"({"n": 1, "flag": true, "list": ["x}", {"y": ","}], "obj": {"a": "b"}, "s": "t"})", "s=t;"},
      {R"({"a": "1", "a": "2", "b": "3"})", "a=2;b=3;"},
      {R"({"e": "caf\u00e9 \"q\" \\ \/ \n", "g": "\ud83d\ude00"})", "e=café \"q\" \\ / \n;g=😀;"},
      {R"({"bad": "\x", "later": "y"})", ""},
      {R"({"lone": "\udc00", "later": "y"})", ""},
      {R"({"half": "\ud83dx", "later": "y"})", ""},
      {"\xC2\xA0{\xE2\x80\x83\"k\"\xC2\xA0:\xC2\xA0\"v\"}", "k=v;"},
      {R"([{"k": "v"}])", ""},
      {R"({"k" "v"})", ""},
      {R"({"a": "x"} {"b": "y"})", "a=x;"},
      {"{\"ctl\": \"a\tb\", \"later\": \"y\"}", ""},
      {R"({,,"a": "x"})", "a=x;"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    PartialObject whole;
    whole.advance(text);
    EXPECT_EQ(members_text(whole.members()), c.members) << text;
    PartialObject bytewise;
    for (std::size_t n = 0; n <= text.size(); ++n) bytewise.advance(std::string_view(text).substr(0, n));
    EXPECT_EQ(members_text(bytewise.members()), c.members) << text << " byte by byte";
  }
}

TEST(PartialObject, ValuesAreCutAtTwoHundredCharacters) {
  std::string value;
  for (int i = 0; i < 250; ++i) value += "é";
  PartialObject reader;
  reader.advance("{\"k\": \"" + value + "\"}");
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(reader.members().at(0).second, expected);
}

struct Piece {
  const char* id;
  const char* name;
  json::Value arguments;
  const char* preview;  // compact text of the expected preview, or "" for none
  std::size_t index = 0;
};

void run_pieces(const std::vector<Piece>& pieces, const char* what) {
  Composing composing;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    const auto got = composing.chunk(p.id, p.name, p.arguments);
    const std::string text = got ? json::to_string(got->preview) : "";
    EXPECT_EQ(text, p.preview) << what << ", piece " << i;
    if (got) {
      EXPECT_EQ(got->index, p.index) << what << ", piece " << i;
    }
  }
}

TEST(Composing, PreviewsFollowThePieces) {
  run_pieces({{"c1", "read", "", R"({"name":"read","arguments":{}})"},
              {"c1", "", R"({"path": "/tm)", ""},
              {"c1", "", R"(p/a", "n": 1)", R"({"name":"read","arguments":{"path":"/tmp/a"}})"},
              {"c1", "", ", \"k\": 12", ""},
              {"c1", "", "  ", ""}},
             "deltas");
  run_pieces({{"c1", "read", "", R"({"name":"read","arguments":{}})"},
              {"c1", "", R"({"path": "/tm)", ""},
              {"c1", "", R"({"path": "/tmp/a", "n": 1)", R"({"name":"read","arguments":{"path":"/tmp/a"}})"},
              {"c1", "", R"({"path": "/tmp/a", "n": 1, "k": 12)", ""}},
             "whole text each time");
  run_pieces({{"c1", "", R"({"q": "x"})", ""},
              {"c1", "search", "", R"({"name":"search","arguments":{"q":"x"}})"},
              {"", "a", "", R"({"name":"a","arguments":{}})", 1},
              {"", "a", "", R"({"name":"a","arguments":{}})", 2}},
             "names come late, empty ids start new calls");
  json::Object object_chunk{{"q", std::string(300, 'z')}, {"n", 3}, {"s", "t"}};
  run_pieces({{"c1", "web", json::Value(object_chunk),
               (R"({"name":"web","arguments":{"q":")" + std::string(200, 'z') + R"(","s":"t"}})").c_str()},
              {"c1", "", json::Value(nullptr), R"({"name":"web","arguments":{}})"},
              {"c1", "", json::Value(nullptr), ""}},
             "object and other chunks");
}

}  // namespace
}  // namespace kovra::agent_model::composing
