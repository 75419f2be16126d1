// Request identity, prefix hash and the binding of a provider's measured usage.

#include <gtest/gtest.h>

#include "kovra/agent_core/usage.hpp"
#include "kovra/base/sha256.hpp"

// A namespace of the file's own: its helpers share names with those of files it may be compiled
// beside in one batch.
namespace kovra::agent_core::usage_test {
namespace {

using agent_types::ToolDefinition;
using agent_types::context::Message;
using agent_types::context::Part;
using agent_types::settings::Settings;

// Checks how a model request is identified, how its messages are hashed, and when measured token
// counts are attached to an answer. The helpers give fixed settings and tools, so a test can write
// the hashed text by hand or change one input and compare digests. The binding test joins the
// parts: a basis holding an identity, the messages sent and an evidence hash is bound to an
// answer, and the stored prefix hash must match one computed over those messages plus the answer.
Settings settings() {
  // Fields not set here keep their defaults, and the digest test's texts rely on them: provider
  // openai, locale vi, a null reasoning_effort and supports_vision false.
  Settings s;
  s.model = "gpt-4o";
  s.context_window = 8192;
  s.max_output_tokens = 1024;
  s.supports_tools = true;
  return s;
}

// Tools built here differ only in their id, so swapping two of them changes nothing but the order.
ToolDefinition tool(std::string id) {
  ToolDefinition t;
  t.id = std::move(id);
  t.version = 1;
  t.description = "d";
  t.schema = json::Object{};
  t.timeout_ms = 1000;
  return t;
}

TEST(Identity, DigestOfTheWrittenRequestParts) {
  // The minimum context window leaves the settings object by swap-remove: the last member takes
  // its place.
  const std::string expected_text =
      R"([1,{"reasoning_effort":null,"provider":"openai","model":"gpt-4o","locale":"vi","context_window":8192,)"
      R"("supports_vision":false,"max_output_tokens":1024,"supports_tools":true},"sys",[],[]])";
  // supports_vision, the last member, has moved into the gap between context_window and
  // max_output_tokens.
  EXPECT_EQ(*usage::identity(settings(), "sys", {}, {}), sha256_hex(expected_text));

  // A set account is written as the new last member, so it fills the gap instead and
  // supports_vision stays at the end.
  Settings with_account = settings();
  with_account.provider_account = "acct";
  const std::string account_text =
      R"([1,{"reasoning_effort":null,"provider":"openai","model":"gpt-4o","locale":"vi","context_window":8192,)"
      R"("provider_account":"acct","max_output_tokens":1024,"supports_tools":true,"supports_vision":false},"sys",[],)"
      R"([]])";
  EXPECT_EQ(*usage::identity(with_account, "sys", {}, {}), sha256_hex(account_text));
}

// Each comparison changes one input against the same base. Tool order counts, and so does
// max_iterations once set, though the digest test's texts, where it is unset, do not show it.
TEST(Identity, ChangesWithEverythingButHistoryAndMinimumWindow) {
  const std::vector<ToolDefinition> ab = {tool("a"), tool("b")}, ba = {tool("b"), tool("a")};
  const std::vector<usage::PinnedMessage> pinned = {{4, Message::from_text("user", "x")}};
  const auto base = *usage::identity(settings(), "sys", ab, {});
  Settings minimum = settings();
  minimum.minimum_context_window = 4096;
  Settings iterations = settings();
  iterations.max_iterations = 1;
  EXPECT_EQ(*usage::identity(minimum, "sys", ab, {}), base);
  EXPECT_NE(*usage::identity(iterations, "sys", ab, {}), base);
  EXPECT_NE(*usage::identity(settings(), "sys", ba, {}), base);
  EXPECT_NE(*usage::identity(settings(), "sys!", ab, {}), base);
  EXPECT_NE(*usage::identity(settings(), "sys", ab, pinned), base);
}

// Each message is hashed as its JSON text behind an eight-byte length, which keeps the boundary
// between messages unambiguous.
TEST(PrefixHash, FramesEachMessageAndHashesImagesAsReferences) {
  EXPECT_EQ(*usage::prefix_hash({}), sha256_hex(""));
  const Message hi = Message::from_text("user", "hi");
  const std::string text = R"({"role":"user","provider":null,"parts":[{"kind":"text","text":"hi"}]})";
  std::string framed(8, '\0');
  // The length is little-endian. The text is 69 bytes long, so the first byte holds it and the
  // other seven stay zero; a text of 256 bytes or more would need further bytes set.
  framed[0] = static_cast<char>(text.size());
  EXPECT_EQ(*usage::prefix_hash(std::vector{hi}), sha256_hex(framed + text));

  Message image;
  image.role = "user";
  image.parts.emplace_back(Part::Image{"image/png", "aGVsbG8="});
  Message reference = image;
  // The reference carries the hash of the base64 text as it stands in the message, not of the
  // decoded bytes.
  reference.parts[0] = Part::ImageReference{"image/png", sha256_hex("aGVsbG8=")};
  Message other_mime = image;
  other_mime.parts[0] = Part::ImageReference{"image/jpeg", sha256_hex("aGVsbG8=")};
  EXPECT_EQ(*usage::prefix_hash(std::vector{image}), *usage::prefix_hash(std::vector{reference}));
  // The same data under another MIME type must hash differently, so the type is part of the
  // reference.
  EXPECT_NE(*usage::prefix_hash(std::vector{image}), *usage::prefix_hash(std::vector{other_mime}));
}

TEST(Bind, OnlyPositiveIntegerCountsOfAWholeAnswer) {
  struct Case {
    const char* usage;
    bool truncated;
    bool bound;
  };
  // Both counts must be positive integers inside a context_tokens object: 1200.0 fails as a
  // non-integer, a missing output fails, and so do counts at the top level. The second case
  // repeats the first one's valid counts and is refused only because the answer was truncated.
  const std::vector<Case> cases = {
      {R"({"context_tokens":{"input":1200,"output":12}})", false, true},
      {R"({"context_tokens":{"input":1200,"output":12}})", true, false},
      {R"({"context_tokens":{"input":0,"output":12}})", false, false},
      {R"({"context_tokens":{"input":1200.0,"output":12}})", false, false},
      {R"({"context_tokens":{"input":-5,"output":12}})", false, false},
      {R"({"context_tokens":{"input":1200}})", false, false},
      {R"({"context_tokens":[1200,12]})", false, false},
      {R"({"input":1200,"output":12})", false, false},
      {R"(null)", false, false},
  };
  Message first = Message::from_text("user", "look");
  // 64 characters is the length of a SHA-256 digest in hex. This one reference is what
  // projected_image_refs counts below.
  first.parts.emplace_back(Part::ImageReference{"image/png", std::string(64, 'a')});
  const usage::MeasurementBasis basis{"ident", {first, Message::from_text("user", "again")}, "evid"};
  for (const Case& c : cases) {
    Message answer = Message::from_text("assistant", "ok");
    answer.context_usage = agent_types::context::ContextUsage{};  // a stale usage is always cleared
    // Bind succeeds in every case here: counts it cannot use leave the answer without usage and
    // are not an error.
    ASSERT_TRUE(basis.bind(answer, *json::parse(c.usage), c.truncated));
    EXPECT_EQ(answer.context_usage.has_value(), c.bound) << c.usage << " truncated=" << c.truncated;
    if (!answer.context_usage) continue;
    const auto& u = *answer.context_usage;
    EXPECT_EQ(u.version, 1u);
    EXPECT_EQ(u.basis, "ident");
    // The two messages of the basis plus the answer itself.
    EXPECT_EQ(u.message_count, 3u);
    EXPECT_EQ(u.input_tokens, 1200u);
    EXPECT_EQ(u.output_tokens, 12u);
    EXPECT_EQ(u.projected_image_refs, 1u);
    EXPECT_EQ(u.evidence_hash, "evid");
    // The usage is left out of the hash, so the bound message hashes as it did before.
    EXPECT_EQ(u.prefix_hash, *usage::prefix_hash(std::vector{basis.messages[0], basis.messages[1], answer}));
  }
}

}  // namespace
}  // namespace kovra::agent_core::usage_test
