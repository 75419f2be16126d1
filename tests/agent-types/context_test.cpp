#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_types::context {
namespace {

std::string text_of(const Message& m) {
  std::string out;
  json::StringSink sink(out);
  m.to_json(sink);
  return out;
}

const char* const kFull =
    R"({"role":"assistant","provider":"openai","parts":[)"
    R"({"kind":"text","text":"q\" b\\ t\t u\u001f é/\u007f"},)"
    R"({"kind":"image","mime":"image/png","data":"iVBORw0KGgo="},)"
    R"({"kind":"image_attachment","mime":"image/jpeg","sha256":"ab","blob_id":"blob-1"},)"
    R"({"kind":"image_reference","mime":"image/webp","sha256":"cd"},)"
    R"({"kind":"call","id":"c1","name":"files","args":{"z":1,"a":[1.5,-0.0,1e-7,18446744073709551615]},)"
    R"("signature":{"s":"x"}},)"
    R"({"kind":"result","id":"c1","value":null},)"
    R"({"kind":"provider","provider":"openai","value":{"response_audit":{"version":1}}}],)"
    R"("context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":18446744073709551615,)"
    R"("input_tokens":10,"output_tokens":5,"projected_image_refs":2,"evidence_hash":"e"},"observation_for":"c0"})";

TEST(Message, RoundTripsByteExactAndHashesTheSameBytes) {
  auto m = Message::from_json(kFull);
  ASSERT_TRUE(m) << m.error().message;
  std::string written = text_of(*m);
  const std::string expected =
      R"({"role":"assistant","provider":"openai","parts":[)"
      "{\"kind\":\"text\",\"text\":\"q\\\" b\\\\ t\\t u\\u001f \xc3\xa9/\x7f\"},"
      R"({"kind":"image","mime":"image/png","data":"iVBORw0KGgo="},)"
      R"({"kind":"image_attachment","mime":"image/jpeg","sha256":"ab","blob_id":"blob-1"},)"
      R"({"kind":"image_reference","mime":"image/webp","sha256":"cd"},)"
      R"({"kind":"call","id":"c1","name":"files","args":{"z":1,"a":[1.5,-0.0,1e-7,18446744073709551615]},)"
      R"("signature":{"s":"x"}},)"
      R"({"kind":"result","id":"c1","value":null},)"
      R"({"kind":"provider","provider":"openai","value":{"response_audit":{"version":1}}}],)"
      R"("context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":18446744073709551615,)"
      R"("input_tokens":10,"output_tokens":5,"projected_image_refs":2,"evidence_hash":"e"},"observation_for":"c0"})";
  EXPECT_EQ(written, expected);
  auto again = Message::from_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  EXPECT_EQ(text_of(*again), written);

  Sha256 hash;
  m->to_json(hash);
  EXPECT_EQ(hash.finish_hex(), sha256_hex(written));

  // The value form holds the same members in the same order.
  EXPECT_EQ(json::to_string(m->to_value()), written);
  auto from_value = Message::from_value(m->to_value());
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *m);

  // A single part is measured on its own text.
  std::string part_text;
  json::StringSink part_sink(part_text);
  m->parts[4].to_json(part_sink);
  EXPECT_EQ(part_text,
            R"({"kind":"call","id":"c1","name":"files","args":{"z":1,"a":[1.5,-0.0,1e-7,18446744073709551615]},)"
            R"("signature":{"s":"x"}})");
}

TEST(Message, ReadsAndWritesTheStoredForm) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {R"({"role":"user","parts":[]})", R"({"role":"user","provider":null,"parts":[]})"},
      {R"( {"parts":[],"role":"x"} )", R"({"role":"x","provider":null,"parts":[]})"},
      {R"({"role":"user","provider":null,"parts":[],"context_usage":null,"observation_for":null})",
       R"({"role":"user","provider":null,"parts":[]})"},
      {R"({"role":"a","parts":[{"kind":"call","id":"1","name":"n","args":null}]})",
       R"({"role":"a","provider":null,"parts":[{"kind":"call","id":"1","name":"n","args":null,"signature":null}]})"},
      {R"({"role":"a","parts":[{"id":"1","name":"n","args":{},"signature":null,"kind":"call"}]})",
       R"({"role":"a","provider":null,"parts":[{"kind":"call","id":"1","name":"n","args":{},"signature":null}]})"},
      {R"({"role":"a","parts":[{"text":"t","kind":"text","extra":[1,{"deep":true}]}],"other":1,"ui_response_id":"u"})",
       R"({"role":"a","provider":null,"parts":[{"kind":"text","text":"t"}]})"},
      {R"({"role":"a","parts":[],"context_usage":{"version":0,"basis":"","prefix_hash":"","message_count":0,)"
       R"("input_tokens":0,"output_tokens":0,"evidence_hash":null}})",
       R"({"role":"a","provider":null,"parts":[],"context_usage":{"version":0,"basis":"","prefix_hash":"",)"
       R"("message_count":0,"input_tokens":0,"output_tokens":0,"projected_image_refs":0}})"},
      {R"({"role":"a","parts":[{"kind":"result","id":"1","value":{"b":1,"a":2,"b":3}}]})",
       R"({"role":"a","provider":null,"parts":[{"kind":"result","id":"1","value":{"b":3,"a":2}}]})"},
      // The array form: members in declaration order, optional ones may be left off the end.
      {R"(["user",null,[["text","hi"],["image_reference","image/png","ab"]]])",
       R"({"role":"user","provider":null,"parts":[{"kind":"text","text":"hi"},{"kind":"image_reference",)"
       R"("mime":"image/png","sha256":"ab"}]})"},
      {R"(["a","p",[["call","1","n",[]]],[4294967295,"b","h",1,2,3],"c"])",
       R"({"role":"a","provider":"p","parts":[{"kind":"call","id":"1","name":"n","args":[],"signature":null}],)"
       R"("context_usage":{"version":4294967295,"basis":"b","prefix_hash":"h","message_count":1,"input_tokens":2,)"
       R"("output_tokens":3,"projected_image_refs":0},"observation_for":"c"})"},
  };
  for (const auto& c : cases) {
    auto m = Message::from_json(c.input);
    ASSERT_TRUE(m) << c.input << ": " << m.error().message;
    EXPECT_EQ(text_of(*m), c.written) << c.input;
  }
}

TEST(Message, RefusesWithTheReadersError) {
  struct Case {
    std::string input;
    const char* message;  // start of the reader's error
  };
  const Case cases[] = {
      {R"({"role":"a","role":"b","parts":[]})", "duplicate field `role` at $"},
      {R"({"role":"a","parts":[{"kind":"text","text":"x","text":"y"}]})", "duplicate field `text` at $.parts[0]"},
      {R"({"role":"a","parts":[{"kind":"text","kind":"text","text":"x"}]})", "duplicate field `kind` at $.parts[0]"},
      {R"({"parts":[]})", "missing field `role` at $"},
      {R"({"role":"a"})", "missing field `parts` at $"},
      {R"({"role":"a","parts":[{"kind":"call","id":"1","name":"n"}]})", "missing field `args` at $.parts[0]"},
      {R"({"role":"a","parts":[{"kind":"result","id":"1"}]})", "missing field `value` at $.parts[0]"},
      {R"({"role":"a","parts":[{"text":"t"}]})", "missing field `kind` at $.parts[0]"},
      {R"({"role":"a","parts":[{"kind":"Text","text":"t"}]})",
       "unknown variant `Text`, expected one of `text`, `image`, `image_attachment`, `image_reference`, `call`, "
       "`result`, `provider` at $.parts[0].kind"},
      {R"({"role":"a","parts":[{"kind":"text","text":5}]})",
       "invalid type: integer `5`, expected a string at $.parts[0].text"},
      {R"({"role":null,"parts":[]})", "invalid type: null, expected a string at $.role"},
      {R"({"role":"a","parts":{}})", "invalid type: map, expected a sequence at $.parts"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":1,)"
       R"("input_tokens":1,"output_tokens":1,"projected_image_refs":null}})",
       "invalid type: null, expected u64 at $.context_usage.projected_image_refs"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":-1,)"
       R"("input_tokens":1,"output_tokens":1}})",
       "invalid value: integer `-1`, expected u64 at $.context_usage.message_count"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":1.5,)"
       R"("input_tokens":1,"output_tokens":1}})",
       "invalid type: floating point `1.5`, expected u64 at $.context_usage.message_count"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h",)"
       R"("message_count":18446744073709551616,"input_tokens":1,"output_tokens":1}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"role":"a","parts":[],"context_usage":{"version":4294967296,"basis":"b","prefix_hash":"h",)"
       R"("message_count":1,"input_tokens":1,"output_tokens":1}})",
       "invalid value: integer `4294967296`, expected u32 at $.context_usage.version"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1.0,"basis":"b","prefix_hash":"h","message_count":1,)"
       R"("input_tokens":1,"output_tokens":1}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1e0,"basis":"b","prefix_hash":"h","message_count":1,)"
       R"("input_tokens":1,"output_tokens":1}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"role":"a","parts":[],"context_usage":{"version":"1","basis":"b","prefix_hash":"h","message_count":1,)"
       R"("input_tokens":1,"output_tokens":1}})",
       "invalid type: string \"1\", expected u32"},
      {R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h","message_count":1,)"
       R"("input_tokens":1}})",
       "missing field `output_tokens` at $.context_usage"},
      {R"(["a",null,[],null,null,"extra"])", "invalid length 6, expected fewer elements in array at $"},
      {R"(["a"])", "invalid length 1, expected struct Message with 5 elements at $"},
      {R"({"role":"a","parts":[["text"]]})", "invalid length 1, expected struct Text with 2 elements at $.parts[0]"},
      {R"({"role":"a","parts":[[]]})", "invalid length 0"},
      {R"("message")", "invalid type: string \"message\", expected struct Message at $"},
      {R"({"role":"a","parts":[]} {})", "trailing characters at line 1 column 25"},
      {R"({"role":"a","parts":[]]})", "syntax error at line 1 column 23"},
      {R"({"role":"a","parts":[)", "incomplete JSON at line 1 column 22"},
      // A fault before a syntax fault comes first.
      {R"({"role":"a","parts":[{"kind":"text","text":5})",
       "invalid type: integer `5`, expected a string at $.parts[0].text"},
      {R"({"role":1,"parts":[]]})", "invalid type: integer `1`, expected a string at $.role"},
      {R"({"role":"a","parts":[{"text":"t")", "incomplete JSON at line 1 column 33"},
      {R"({"role":"a","parts":[{"kind":)", "incomplete JSON at line 1 column 30"},
      {"{\"role\":\"\xff\",\"parts\":[]}", ""},
      {"{\"role\":\"\\ud800\",\"parts\":[]}", ""},
      {R"({"role":"a","parts":[{"kind":"result","id":"1","value":)" + std::string(127, '[') + std::string(127, ']') +
           "}]}",
       ""},
  };
  for (const auto& c : cases) {
    auto m = Message::from_json(c.input);
    ASSERT_FALSE(m) << c.input;
    EXPECT_EQ(m.error().code, "json");
    EXPECT_EQ(m.error().message.rfind(c.message, 0), 0u) << c.input << "\n  got: " << m.error().message;
  }
  // One level less stays within the nesting limit of 128.
  std::string deep = R"({"role":"a","parts":[{"kind":"result","id":"1","value":)" + std::string(125, '[') +
                     std::string(125, ']') + "}]}";
  EXPECT_TRUE(Message::from_json(deep));
}

TEST(Message, ErrorQuotingAStringStaysWellFormed) {
  std::string text = "\"a";
  for (int i = 0; i < 32; ++i) text += "\xc3\xa9";
  text += '"';
  auto m = Message::from_json(text);
  ASSERT_FALSE(m);
  // Written into a message of our own and read back.
  Message report = Message::from_text("runtime", m.error().message);
  auto back = Message::from_json(text_of(report));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->text_content(), m.error().message);
}

TEST(Message, ValueReaderFollowsTheSameRules) {
  auto bad = json::parse(R"({"role":"a","parts":[],"context_usage":{"version":1,"basis":"b","prefix_hash":"h",)"
                         R"("message_count":1,"input_tokens":1,"output_tokens":1,"projected_image_refs":null}})");
  ASSERT_TRUE(bad);
  auto m = Message::from_value(*bad);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "invalid type: null, expected u64 at $.context_usage.projected_image_refs");

  // The stored form appends members after the message's own; the value form keeps that order.
  Message msg = Message::from_text("assistant", "done");
  json::Value v = msg.to_value();
  v.as_object().emplace("ui_response_id", "r1");
  EXPECT_EQ(json::to_string(v),
            R"({"role":"assistant","provider":null,"parts":[{"kind":"text","text":"done"}],"ui_response_id":"r1"})");
  auto back = Message::from_value(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);
}

TEST(Message, Constructors) {
  EXPECT_EQ(text_of(Message::from_text("runtime_state", "x")),
            R"({"role":"runtime_state","provider":null,"parts":[{"kind":"text","text":"x"}]})");
  EXPECT_EQ(text_of(Message::result("call-1", json::Value(json::Object{{"ok", true}}))),
            R"({"role":"tool","provider":null,"parts":[{"kind":"result","id":"call-1","value":{"ok":true}}]})");
}

TEST(Part, KindOfNamesTheSevenKindsInOrder) {
  const char* kinds[] = {"text", "image", "image_attachment", "image_reference", "call", "result", "provider"};
  for (std::size_t i = 0; i < 7; ++i) {
    auto k = Part::kind_of(kinds[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, i);
  }
  auto bad = Part::kind_of("TEXT");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find(
                "expected one of `text`, `image`, `image_attachment`, `image_reference`, `call`, `result`, `provider`"),
            std::string::npos);
}

TEST(Message, HasContentAndTextContent) {
  auto read = [](const char* text) {
    auto m = Message::from_json(text);
    EXPECT_TRUE(m) << text;
    return *m;
  };
  struct Case {
    const char* message;
    bool has_content;
    const char* text;
  };
  const Case cases[] = {
      {R"({"role":"a","parts":[]})", false, ""},
      {R"({"role":"a","parts":[{"kind":"text","text":" \t\n\r\u000b\u000c\u0085\u00a0\u2003\u2028\u3000"}]})", false,
       " \t\n\r\x0b\x0c\xc2\x85\xc2\xa0\xe2\x80\x83\xe2\x80\xa8\xe3\x80\x80"},
      {R"({"role":"a","parts":[{"kind":"text","text":" "},{"kind":"image_reference","mime":"m","sha256":"s"},)"
       R"({"kind":"call","id":"1","name":"n","args":{}},{"kind":"result","id":"1","value":"x"},)"
       R"({"kind":"provider","provider":"p","value":{}}]})",
       false, " "},
      {R"({"role":"a","parts":[{"kind":"image_attachment","mime":"m","sha256":"s","blob_id":"b"}]})", true, ""},
      {R"({"role":"a","parts":[{"kind":"image","mime":"m","data":""}]})", true, ""},
      {R"({"role":"a","parts":[{"kind":"text","text":"\u200b"}]})", true, "\xe2\x80\x8b"},  // not White_Space
      {R"({"role":"a","parts":[{"kind":"text","text":"a"},{"kind":"call","id":"1","name":"n","args":{}},)"
       R"({"kind":"text","text":""},{"kind":"text","text":"b"}]})",
       true, "a\n\nb"},
  };
  for (const auto& c : cases) {
    Message m = read(c.message);
    EXPECT_EQ(m.has_content(), c.has_content) << c.message;
    EXPECT_EQ(m.text_content(), c.text) << c.message;
  }
}

}  // namespace
}  // namespace kovra::agent_types::context
