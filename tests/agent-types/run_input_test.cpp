/*
 * Checks what may enter a run and what it may do: prompts with images, images returned by tools,
 * and the grant that carries the run's scope. Most tests are tables in which each row changes one
 * property of a valid value, so a failing row points at one rule. Error texts are compared
 * exactly, which fixes both the wording and, where two rules are broken at once, the order of the
 * checks. Tool images are followed further, from validation through the messages built from them
 * to the replacement of an older caption.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_types {
namespace {

// Has the accepted form of a digest, 64 lower-case hex digits, without belonging to any image
// here. The validation cases below test the form alone.
const std::string kDigest(64, 'a');

InputImage png() { return InputImage{"image/png", kDigest}; }

// A prompt of nothing but white space, Unicode blanks included, is refused unless an image comes
// with it. Up to 16 images are allowed, and each needs an accepted type and a well-formed digest.
// An empty prompt and too many images can't occur together, so their order doesn't matter.
TEST(RunInput, ValidateInputReportsTheFirstFailingTest) {
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<InputImage> images;
    const char* message;  // nullptr: passes
  };
  const std::vector<InputImage> sixteen(16, png());
  const std::vector<InputImage> seventeen(17, png());
  // Breaks two rules at once, the count and the type of the first image. The expected message
  // shows that the count is tested first.
  std::vector<InputImage> seventeen_bad = seventeen;
  seventeen_bad[0].mime = "image/gif";
  const Case cases[] = {
      {"three blanks", "   ", {}, "Empty prompt"},
      {"empty", "", {}, "Empty prompt"},
      {"Unicode white space", "\t\n\u00a0\u2003", {}, "Empty prompt"},
      {"three blanks and an image", "   ", {png()}, nullptr},
      {"text", " hi ", {}, nullptr},
      {"sixteen images", "x", sixteen, nullptr},
      {"seventeen images", "x", seventeen, "input_too_many_images"},
      {"count before image checks", "x", seventeen_bad, "input_too_many_images"},
      {"second image GIF", "x", {png(), InputImage{"image/gif", kDigest}}, "input_image_invalid"},
      {"mime case", "x", {InputImage{"image/PNG", kDigest}}, "input_image_invalid"},
      {"jpeg", "x", {InputImage{"image/jpeg", kDigest}}, nullptr},
      {"webp", "x", {InputImage{"image/webp", kDigest}}, nullptr},
      {"63 digits", "x", {InputImage{"image/png", std::string(63, 'a')}}, "input_image_invalid"},
      {"65 digits", "x", {InputImage{"image/png", std::string(65, 'a')}}, "input_image_invalid"},
      {"upper-case digit", "x", {InputImage{"image/png", std::string(63, 'a') + "A"}}, "input_image_invalid"},
      {"not hex", "x", {InputImage{"image/png", std::string(63, 'a') + "g"}}, "input_image_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunInput input;
    input.prompt = c.prompt;
    input.images = c.images;
    auto r = input.validate_input();
    if (c.message == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// The type and the size from 1 to 8,000,000 bytes are checked before the base64 text. The largest
// case is a multiple of four, so it is valid base64 as well and passes both checks.
TEST(ToolImage, ValidateChecksTypeAndSizeBeforeDecoding) {
  // 8,000,000 bytes of valid base64, and one more byte that does not even decode.
  const std::string max_data(8000000, 'A');
  struct Case {
    const char* name;
    ToolImage image;
    const char* message;  // nullptr: passes
  };
  // The decoder names symbols by byte value: 10 is the line break, 45 the minus sign, 74 the
  // letter J. In "QUJ=" three symbols carry 18 bits for two bytes; J stands for 9, binary 001001,
  // so its two unused low bits are 01 and not zero, which strict decoding refuses.
  const Case cases[] = {
      {"8,000,000 bytes", {"image/png", max_data}, nullptr},
      {"8,000,001 bytes", {"image/png", max_data + "!"}, "Unsupported or oversized tool image"},
      {"empty", {"image/png", ""}, "Unsupported or oversized tool image"},
      {"gif", {"image/gif", "AAAA"}, "Unsupported or oversized tool image"},
      {"webp", {"image/webp", "AAAA"}, nullptr},
      {"missing padding", {"image/jpeg", "QUI"}, "Invalid input length: 3"},
      {"line break", {"image/png", "QUJD\nREV"}, "Invalid symbol 10, offset 4."},
      {"URL-safe alphabet", {"image/png", "ab-_"}, "Invalid symbol 45, offset 2."},
      {"unused bits set", {"image/png", "QUJ="}, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.image.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The decoder's failure is passed on as the decoder reported it.
  auto missing_padding = ToolImage{"image/png", "QUI"}.validate();
  EXPECT_EQ(missing_padding.error(), base64::check_strict("QUI").error());
}

// The three builders share one caption part. message_for_call adds the call id to the plain
// message, and reference also swaps the inline data for a digest and a blob id, so the caption
// stays the same whichever form is stored.
TEST(ToolImage, Messages) {
  const ToolImage image{"image/png", "iVBORw0KGgo="};
  auto plain = image.message();
  EXPECT_EQ(plain.role, "user");
  EXPECT_FALSE(plain.provider);
  EXPECT_FALSE(plain.context_usage);
  EXPECT_FALSE(plain.observation_for);
  ASSERT_EQ(plain.parts.size(), 2u);
  ASSERT_NE(plain.parts[0].get<context::Part::Text>(), nullptr);
  EXPECT_EQ(plain.parts[0].get<context::Part::Text>()->text.size(), 164u);
  EXPECT_EQ(*plain.parts[1].get<context::Part::Image>(), (context::Part::Image{"image/png", "iVBORw0KGgo="}));

  auto for_call = image.message_for_call("call_1");
  EXPECT_EQ(for_call.observation_for, "call_1");
  EXPECT_EQ(for_call.parts, plain.parts);

  auto reference = image.reference("call_1", "blob_9");
  EXPECT_EQ(reference.observation_for, "call_1");
  ASSERT_EQ(reference.parts.size(), 2u);
  EXPECT_EQ(reference.parts[0], plain.parts[0]);
  const auto* attachment = reference.parts[1].get<context::Part::ImageAttachment>();
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->mime, "image/png");
  EXPECT_EQ(attachment->blob_id, "blob_9");
  // Over the base64 text as carried, never the decoded bytes.
  EXPECT_EQ(attachment->sha256, sha256_hex("iVBORw0KGgo="));
  EXPECT_NE(attachment->sha256, sha256_hex(base64::decode_strict("iVBORw0KGgo=").value()));
}

// The old caption is replaced only in a message of exactly the expected shape: observation_for
// set, two parts, the first the complete former text and the second an image in one of three
// forms. A single extra blank is enough to leave the message alone, which protects text that
// merely resembles the caption.
TEST(ToolImage, NormalizeCaption) {
  EXPECT_EQ(ToolImage::kFormerCaption.size(), 281u);
  auto former = [] {
    context::Message m;
    m.role = "user";
    m.observation_for = "call_1";
    m.parts.emplace_back(context::Part::Text{std::string(ToolImage::kFormerCaption)});
    m.parts.emplace_back(context::Part::ImageReference{"image/png", std::string(64, 'a')});
    return m;
  };
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*edit)(context::Message&);
    bool replaced;
  };
  const Case cases[] = {
      {"image reference", [](context::Message&) {}, true},
      {"inline image", [](context::Message& m) { m.parts[1] = context::Part::Image{"image/png", "AAAA"}; }, true},
      {"attachment",
       [](context::Message& m) { m.parts[1] = context::Part::ImageAttachment{"image/png", "d", "b"}; }, true},
      {"no observation_for", [](context::Message& m) { m.observation_for.reset(); }, false},
      {"third part", [](context::Message& m) { m.parts.emplace_back(context::Part::Text{"x"}); }, false},
      {"trailing blank", [](context::Message& m) { m.parts[0].get<context::Part::Text>()->text += " "; }, false},
      {"second part is text", [](context::Message& m) { m.parts[1] = context::Part::Text{"x"}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = former();
    c.edit(m);
    // Taken after the edit, so the comparison covers the whole message: apart from the caption,
    // nothing may change.
    auto expected = m;
    if (c.replaced) expected.parts[0] = context::Part::Text{std::string(ToolImage::kCaption)};
    ToolImage::normalize_caption(m);
    EXPECT_EQ(m, expected);
  }
  // A message that already has the current caption must come through unchanged.
  auto current = ToolImage{"image/png", "AAAA"}.message_for_call("c");
  auto copy = current;
  ToolImage::normalize_caption(copy);
  EXPECT_EQ(copy, current);
}

// Removing a and b from a, b, c, d first moves d into the place of a, giving d, b, c, and then c
// into the place of b, giving d, c. Names are case-sensitive, absent names are ignored, and a
// scope that is not an object is returned as it is.
TEST(Grant, WithoutScopeMovesTheLastMemberIntoTheGap) {
  struct Case {
    const char* scope;
    std::vector<std::string_view> names;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"mode":"ask","mcp_tools":["a"],"origins":[]})", {"mcp_tools"},
       R"({"revision":7,"principal":"p","scope":{"mode":"ask","origins":[]}})"},
      {R"({"mcp_tools":["a"],"mode":"ask","origins":[]})", {"mcp_tools"},
       R"({"revision":7,"principal":"p","scope":{"origins":[],"mode":"ask"}})"},
      {R"({"a":1,"b":2,"c":3,"d":4})", {"a", "b"}, R"({"revision":7,"principal":"p","scope":{"d":4,"c":3}})"},
      {R"({"Tools":1})", {"tools", "absent"}, R"({"revision":7,"principal":"p","scope":{"Tools":1}})"},
      {R"(["tools"])", {"tools"}, R"({"revision":7,"principal":"p","scope":["tools"]})"},
      {"null", {"tools"}, R"({"revision":7,"principal":"p","scope":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Grant grant{7, "p", json::parse(c.scope).value()};
    // The reduced form is a separate value. The grant itself must keep its full scope, which the
    // comparison with this copy checks.
    const Grant before = grant;
    EXPECT_EQ(json::to_string(grant.without_scope(c.names)), c.expected);
    EXPECT_EQ(grant, before);
  }
}

// Input members may come in any order and unknown ones are dropped, while output has the fixed
// order revision, principal, scope. to_value and to_json must agree on it. An array is read by
// position, and the largest unsigned 64-bit revision must survive without loss.
TEST(Grant, JsonForm) {
  auto extra = Grant::from_json(R"({"scope":{"tools":[]},"status":"x","principal":"u","revision":3})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(json::to_string(extra->to_value()), R"({"revision":3,"principal":"u","scope":{"tools":[]}})");
  std::string text;
  json::StringSink sink(text);
  extra->to_json(sink);
  EXPECT_EQ(text, R"({"revision":3,"principal":"u","scope":{"tools":[]}})");

  auto array = Grant::from_json(R"([18446744073709551615,"u",null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->revision, 18446744073709551615u);
  EXPECT_TRUE(array->scope.is_null());

  struct Case {
    const char* text;
    const char* error;
  };
  // An array needs exactly three elements, and a repeated field is an error rather than the last
  // value winning. The path at the end names the failing place: $ for the grant as a whole,
  // $.revision for a bad value inside it.
  const Case cases[] = {
      {R"([1,"u"])", "invalid length 2, expected struct Grant with 3 elements at $"},
      {R"([1,"u",{},4])", "invalid length 4, expected fewer elements in array at $"},
      {R"({"revision":1,"principal":"u"})", "missing field `scope` at $"},
      {R"({"revision":1,"revision":1,"principal":"u","scope":1})", "duplicate field `revision` at $"},
      {R"({"revision":-1,"principal":"u","scope":1})", "invalid value: integer `-1`, expected u64 at $.revision"},
      {R"("grant")", "invalid type: string \"grant\", expected struct Grant at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Grant::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kovra::agent_types
