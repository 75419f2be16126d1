// The Remote v1 contract as the relay link checks values against it: closed and open types, the
// bounds that matter at the edges, and identifiers.

#include <gtest/gtest.h>

#include "kovra/remote_relay/contract.hpp"
#include "support/parsed_json.hpp"

namespace kovra::remote_relay {
namespace {

using testing::parsed;

// Feeds JSON values to validate_contract under a type's name and compares the verdict with a
// table, then checks that the contract's types can all be used and which texts parse_remote_id
// takes. The two text builders below produce a valid value with one place left open for a change,
// so that a refused row differs from an accepted one in a known spot. Refusals are told apart by
// code: a value that breaks its type gives remote_protocol_unsupported, an unknown type name gives
// invalid_schema.
constexpr std::string_view kUuid = "3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f1a3b";
const std::string kSha(64, 'a');

// The change goes in before the closing brace, so it must begin with a comma, as in ,"extra":1.
// The unchanged text is expected to pass, which shows that command_id needn't look like a UUID.
std::string command(std::string_view change = "") {
  std::string text = R"({"version":1,"command_id":"not-a-uuid","kind":"conversation.rename",)"
                     R"("conversation_id":null,"expected_revision":0,"grant_revision":4,"payload":{"title":"x"})";
  return text + std::string(change) + "}";
}

// Size and width are pasted in as raw JSON, so a caller can pass "null" as well as a number. An
// empty sha stands for the valid default digest.
std::string resource(std::string_view size, std::string_view width, std::string_view sha = "") {
  const std::string id(kUuid);
  return R"({"id":")" + id + R"(","conversation_id":")" + id + R"(","message_id":")" + id +
         R"(","version":1,"name":"a.png","mime":"image/png","size":)" + std::string(size) + R"(,"sha256":")" +
         (sha.empty() ? kSha : std::string(sha)) + R"(","width":)" + std::string(width) + R"(,"height":null})";
}

TEST(RemoteContract, TypesAcceptAndRefuseAtTheirEdges) {
  // Left without its closing brace on purpose: each row adds its own fields and then the brace.
  const std::string card = R"({"conversation_id":"c","created_at":"2026-01-01T00:00:00Z","kind":"helper",)"
                           R"("name":"n","report":false,"session_id":"s","state":"running","task":"t")";
  struct Case {
    // Must be a key of the contract's "$defs".
    const char* type;
    std::string value;
    bool valid;
  };
  // Pairs of rows mark where a bound lies: a size of 10485760 passes and 10485761 doesn't, a width
  // of 0 is refused while 40000000 is accepted, and a single capital "A" spoils a digest. The same
  // extra field is harmless in an open type such as RemoteMessage and refused in closed ones such
  // as RemoteCommand and AgentCard. Nested values are checked as well: a number inside a step's
  // params, a negative cursor or an incomplete message in a snapshot fails the whole value.
  const std::vector<Case> cases = {
      {"RemoteCommand", command(), true},
      {"RemoteCommand", command(R"(,"extra":1)"), false},
      {"RemoteCommand",
       R"({"version":2,"command_id":"c","kind":"conversation.rename","conversation_id":null,)"
       R"("expected_revision":0,"grant_revision":4,"payload":{}})",
       false},
      {"RemoteCommand",
       R"({"version":1,"command_id":"c","kind":"conversation.rename","conversation_id":"x",)"
       R"("expected_revision":0,"grant_revision":0,"payload":{}})",
       false},
      {"RemoteCommand",
       R"({"version":1,"command_id":"c","kind":"conversation.rename","conversation_id":"x",)"
       R"("expected_revision":0,"grant_revision":1})",
       false},
      {"RemoteCommand",
       R"({"version":1,"command_id":"c","kind":"conversation.move","conversation_id":"x",)"
       R"("expected_revision":0,"grant_revision":1,"payload":{}})",
       false},
      {"ConversationResource", resource("10485760", "null"), true},
      {"ConversationResource", resource("10485761", "null"), false},
      {"ConversationResource", resource("1", "0"), false},
      {"ConversationResource", resource("1", "40000000"), true},
      {"ConversationResource", resource("1", "null", std::string(63, 'a') + "A"), false},
      {"RemoteMessage", R"({"id":"m","role":"user","content":"c","created_at":"t","extra":true})", true},
      {"RemoteMessage", R"({"id":"m","role":"system","content":"c","created_at":"t"})", false},
      {"AgentCard", card + "}", true},
      {"AgentCard", card + R"(,"step":{"kind":"thinking","params":{"q":"x"},"phase":"long"}})", true},
      {"AgentCard", card + R"(,"step":{"kind":"thinking","params":{"q":1}}})", false},
      {"AgentCard", card + R"(,"extra":1})", false},
      {"OverviewFrame",
       R"({"type":"overview","version":1,"host_ids":[],"devices":[],"items":[{"type":"event","host_id":"h"}]})", true},
      {"OverviewFrame",
       R"({"type":"overview","version":1,"host_ids":[],"devices":[],"items":[{"type":"other","host_id":"h"}]})", false},
      {"ControllersJoined", R"({"type":"controllers_joined","items":[{"id":"i","name":"n","platform":"linux"}]})",
       true},
      {"ControllersJoined", R"({"type":"controllers_joined","items":[{"id":"i","name":"n"}]})", false},
      {"ConversationSnapshot",
       R"({"conversation":{},"messages":[],"runs":[],"activities":[],"approval":null,)"
       R"("queued_inputs":[],"revision":0,"event_cursor":0,"next_cursor":["a","b"]})",
       true},
      {"ConversationSnapshot",
       R"({"conversation":{},"messages":[],"runs":[],"activities":[],"approval":null,)"
       R"("queued_inputs":[],"revision":0,"event_cursor":0,"next_cursor":["a"]})",
       false},
      {"RemoteEvent", R"({"sequence":3,"id":"e","conversation_id":"c","revision":3,"kind":"deleted","payload":{}})",
       true},
      {"RemoteEvent",
       R"({"sequence":3,"id":"e","conversation_id":"c","revision":3,"kind":"snapshot",)"
       R"("payload":{"messages":[{"id":"m"}]}})",
       false},
      {"RemoteOverview", R"({"items":[],"next_cursor":null,"cursors":{"h":2},"indexing":false})", true},
      {"RemoteOverview", R"({"items":[],"next_cursor":null,"cursors":{"h":-1},"indexing":false})", false},
  };
  for (const auto& c : cases) {
    const auto checked = validate_contract(c.type, parsed(c.value));
    // Doesn't stop at a mismatch, so one run reports all the rows that disagree.
    EXPECT_EQ(checked.has_value(), c.valid) << c.type << " " << c.value;
    if (!checked) {
      // The code is the same whichever rule was broken; it doesn't tell the caller which field was
      // at fault.
      EXPECT_EQ(checked.error().code, "remote_protocol_unsupported");
    }
  }
}

TEST(RemoteContract, EveryTypeCompilesAndAnUnknownNameFailsEachTime) {
  const auto& defs = contract().at("$defs").as_object();
  // Pins the number of types, so adding or removing one in the contract means changing this line
  // too.
  EXPECT_EQ(defs.size(), 22u);
  for (const auto& def : defs) {
    // An empty array fits none of the types. Being refused with the code for a bad value, not with
    // invalid_schema, shows that the type itself was found and could be used.
    const auto checked = validate_contract(def.key(), json::Value(json::Array{}));
    ASSERT_FALSE(checked) << def.key();
    EXPECT_EQ(checked.error().code, "remote_protocol_unsupported") << def.key();
  }
  // The second round makes sure that a failed lookup isn't remembered in a way that changes the
  // next answer.
  for (int i = 0; i < 2; ++i) {
    const auto unknown = validate_contract("RemoteThing", json::Value());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "invalid_schema");
  }
}

TEST(RemoteContract, IdentifiersAreThirtySixHexDigitsOrHyphens) {
  // Thirty-six hyphens pass, because only the length and the characters are checked, not the
  // places of the hyphens. The text comes back unchanged.
  EXPECT_EQ(*parse_remote_id(json::Value(std::string(36, '-'))), std::string(36, '-'));
  EXPECT_TRUE(parse_remote_id(json::Value("3F2A9C1E-0B7D-4E58-9A61-2C4D8E0F1A3B")));
  // In turn: 32 digits without hyphens, a number instead of a string, a "g" as the last of 36
  // characters, and a valid identifier made too long by its braces.
  for (const auto& bad :
       {parsed(R"("3f2a9c1e0b7d4e589a612c4d8e0f1a3b")"), parsed("5"),
        parsed(R"("3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f1a3g")"), parsed(R"("{3f2a9c1e-0b7d-4e58-9a61-2c4d8e0f1a3b}")")}) {
    const auto read = parse_remote_id(bad);
    ASSERT_FALSE(read) << json::to_string(bad);
    EXPECT_EQ(read.error().code, "remote_identifier_invalid");
  }
}

}  // namespace
}  // namespace kovra::remote_relay
