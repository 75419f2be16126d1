// The run's tool list: the switches, the grant, the device and the fixed order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/runtime/run_host/run_capabilities.hpp"

namespace kovra::runtime::run_host::capabilities {
namespace {

using Names = std::vector<std::string>;

// Gives every test the same starting inputs, with ids set on the two history tools because the
// expected lists look for them under these names. The helper, the skills and the extension
// sessions stay at their defaults, and a test that depends on them sets them afterwards.
Inputs inputs_with(store::Capabilities switches) {
  Inputs in;
  in.switches = switches;
  in.surfaces = tools::registry::step_language_surfaces();
  in.surfaces.conversation_search.id = "conversation_search";
  in.surfaces.conversation_read.id = "conversation_read";
  return in;
}

// Desktop is granted in every mode, so whether the desktop tools appear in the tables depends on
// the switch and the helper, not on this flag.
protocol::Permissions grant_in(protocol::PermissionMode mode) {
  protocol::Permissions grant;
  grant.mode = mode;
  grant.desktop = true;
  return grant;
}

// Keeps order and duplicates, so comparing the result with a list also checks the position of each
// tool.
Names names_of(const std::vector<tools::ToolSpec>& specs) {
  Names out;
  for (const auto& spec : specs) out.push_back(spec.name);
  return out;
}

// Returns the first match, or null when there is none. The pointer goes into the given vector,
// which must outlive it and stay unchanged.
const tools::ToolSpec* named(const std::vector<tools::ToolSpec>& specs, std::string_view name) {
  for (const auto& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

TEST(RunCapabilities, SwitchesGrantAndDeviceChooseTheToolsInTheirOrder) {
  agent_types::ToolDefinition skill;
  skill.id = "skill_list";
  skill.description = "Lists skills.";
  skill.schema = json::Object{{"type", "object"}};
  struct Case {
    const char* name;
    store::Capabilities switches;
    bool helper;
    protocol::PermissionMode mode;
    Names expected;
  };
  // The first switch governs the browser tools and the second the desktop ones; the third is on in
  // every row. Desktop tools need both switch and helper: row one has no helper, row four has the
  // switch off, and neither lists them, even under full_access. Read-only drops
  // conversation_publish but keeps request_user. Tools left out do not change the order of the
  // rest.
  const std::vector<Case> cases = {
      {"all on, no helper", {true, true, true}, false, protocol::PermissionMode::supervised,
       {"browser_observe", "conversation_search", "conversation_read", "browser_action", "request_user", "skill_list",
        "conversation_publish"}},
      {"browser off", {false, true, true}, false, protocol::PermissionMode::supervised,
       {"conversation_search", "conversation_read", "request_user", "skill_list", "conversation_publish"}},
      {"computer on with its helper", {false, true, true}, true, protocol::PermissionMode::scoped,
       {"conversation_search", "conversation_read", "desktop_observe", "desktop_action", "request_user", "skill_list",
        "conversation_publish"}},
      {"computer off", {false, false, true}, true, protocol::PermissionMode::full_access,
       {"conversation_search", "conversation_read", "request_user", "skill_list", "conversation_publish"}},
      {"read-only publishes nothing", {false, false, true}, false, protocol::PermissionMode::read_only,
       {"conversation_search", "conversation_read", "request_user", "skill_list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs_with(c.switches);
    in.helper_found = c.helper;
    in.skill_tools = {skill};
    auto specs = tool_specs(grant_in(c.mode), in);
    // The error is read only when the assertion fails, so a successful result is never asked for
    // one.
    ASSERT_TRUE(specs) << specs.error().message;
    EXPECT_EQ(names_of(*specs), c.expected);
  }
}

TEST(RunCapabilities, AnExtensionThatHasNotShownBatchesGetsOneActionPerSequence) {
  const std::string note(kLegacyExtensionNote);
  // The descriptions below are compared with this same constant, so they would follow any edit of
  // the note. The fixed length catches edits that change its size in bytes.
  ASSERT_EQ(note.size(), 107u);
  struct Case {
    const char* name;
    // An absent list and an empty one differ: nullopt leaves the tool alone, while an empty list
    // limits it.
    std::optional<std::vector<json::Value>> sessions;
    bool limited;
  };
  // One session reporting action_sequences 2 is enough to lift the limit, even beside a session
  // reporting 1. A null session counts as not having shown batches.
  const std::vector<Case> cases = {
      {"not through the extension", std::nullopt, false},
      {"no session connected", std::vector<json::Value>{}, true},
      {"only version 1 sessions", std::vector<json::Value>{json::Object{{"action_sequences", 1}}, json::Value(nullptr)},
       true},
      {"one session runs batches",
       std::vector<json::Value>{json::Object{{"action_sequences", 1}}, json::Object{{"action_sequences", 2}}}, false},
  };
  // This baseline leaves extension_sessions unset. It has to live through the loop, because
  // unchanged points into it.
  const auto plain = tool_specs(grant_in(protocol::PermissionMode::supervised), inputs_with({true, true, true}));
  ASSERT_TRUE(plain);
  const auto* unchanged = named(*plain, "browser_action");
  ASSERT_NE(unchanged, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = inputs_with({true, true, true});
    in.extension_sessions = c.sessions;
    auto specs = tool_specs(grant_in(protocol::PermissionMode::supervised), in);
    ASSERT_TRUE(specs);
    const auto* action = named(*specs, "browser_action");
    ASSERT_NE(action, nullptr);
    if (!c.limited) {
      EXPECT_EQ(action->description, unchanged->description);
      EXPECT_EQ(json::to_string(action->schema), json::to_string(unchanged->schema));
      continue;
    }
    EXPECT_EQ(action->description, unchanged->description + note);
    // The limit is in the schema as well as in the text: maxItems 1 allows a single action per
    // call.
    EXPECT_EQ(action->schema.at("properties").at("actions").at("maxItems"), json::Value(1));
    // The observation tool is left as it was.
    EXPECT_EQ(named(*specs, "browser_observe")->description, named(*plain, "browser_observe")->description);
  }
}

TEST(RunCapabilities, PublishingToolIsDescribedAsOffered) {
  const auto spec = publish_tool();
  EXPECT_EQ(spec.name, "conversation_publish");
  EXPECT_EQ(spec.description, kPublishDescription);
  // The text comparison fixes member order too. The oneOf demands exactly one source: a name with
  // a path passes, while a name with both path and observation_id, or with neither, matches no
  // branch.
  EXPECT_EQ(json::to_string(spec.schema),
            R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string","minLength":1},)"
            R"("observation_id":{"type":"string","minLength":1},"name":{"type":"string","minLength":1,)"
            R"("maxLength":255}},"required":["name"],"oneOf":[{"required":["path"],"not":{"required":)"
            R"(["observation_id"]}},{"required":["observation_id"],"not":{"required":["path"]}}]})");
  // A hosted run gets the browser from its host, but not the engine's own history tools.
  auto hosted = hosted_specs(grant_in(protocol::PermissionMode::supervised), inputs_with({true, true, true}));
  ASSERT_TRUE(hosted);
  // The two history tools are missing although their ids are set in the inputs. No skill was
  // supplied and helper_found was left at its default, so the list does not show how a hosted run
  // treats those.
  EXPECT_EQ(names_of(*hosted), (Names{"browser_observe", "browser_action", "request_user", "conversation_publish"}));
}

}  // namespace
}  // namespace kovra::runtime::run_host::capabilities
