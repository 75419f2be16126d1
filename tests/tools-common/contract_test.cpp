// The tool contract: the document's shape, definitions taken out with no reference left, the
// sequence limits, what the schemas refuse, the desktop observe check, the browser tool's schemas
// and the evidence metadata of an observation.

#include <gtest/gtest.h>

#include <functional>

#include "kovra/base/json.hpp"
#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/tools_common/contract.hpp"
#include "kovra/tools_common/sequence.hpp"
#include "kovra/tools_common/surface_browser.hpp"
#include "support/parsed_json.hpp"

namespace kovra::tools_common {
namespace {

using kovra::testing::parsed;

// Looks for a "$ref" member at any depth, through both objects and arrays. A string that merely
// looks like a reference does not count, since only member names are compared.
bool holds_ref(const json::Value& v) {
  if (v.is_object()) {
    if (v.get_object().contains("$ref")) return true;
    for (const auto& m : v.get_object()) {
      if (holds_ref(m.value())) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      if (holds_ref(e)) return true;
    }
  }
  return false;
}

// Compiles a definition after its references have been inlined. The name must exist in the
// contract. A failed compile is reported by name first, and value() is then called all the same,
// because an ASSERT cannot be used in a function that returns a value.
json_schema::Schema compiled(std::string_view name) {
  auto schema = json_schema::Schema::compile(protocol::schema_definition(name));
  EXPECT_TRUE(schema) << name;
  return std::move(schema).value();
}

TEST(ToolContract, DocumentAndDefinitions) {
  const auto& document = protocol::tool_contract();
  // "$defs" is the only member at the top of the document.
  ASSERT_EQ(document.get_object().size(), 1u);
  std::vector<std::string> names;
  for (const auto& m : document.at("$defs").get_object()) names.emplace_back(m.key());
  // Compares the names in document order, so moving a definition fails here just as adding or
  // removing one does.
  EXPECT_EQ(names, (std::vector<std::string>{"Action", "NativeAction", "Permissions", "NativeWindowCommandKey",
                                             "NativeKey", "BrowserKey", "BrowserSequence", "DesktopSemanticAction",
                                             "ComputerSequence", "BrowserObservationOptions", "VisualTargetRegion",
                                             "ComputerResultObservation", "DesktopObserve", "McpConnectionConfig"}));
  // Only keywords the validator gives their meaning to, and the two sequence extensions.
  for (const auto& u : json_schema::unsupported_keywords(document)) {
    // These keywords restrict nothing when a value is checked. Any other keyword on the list would
    // look like a rule in the schema and yet not be enforced.
    EXPECT_TRUE(u.keyword == "description" || u.keyword == "default" || u.keyword.starts_with("x-kovra-"))
        << u.location << " " << u.keyword;
  }
  for (const auto& name : names) {
    const auto definition = protocol::schema_definition(name);
    // Checked for each definition, because a schema handed out on its own has no "$defs" beside it
    // for a reference to point into.
    EXPECT_FALSE(holds_ref(definition)) << name;
    EXPECT_TRUE(json_schema::Schema::compile(definition)) << name;
  }
  const auto browser = protocol::schema_definition("BrowserSequence");
  // Compares the inlined property with the definition as the document holds it, so the reference
  // must have been replaced by its whole target.
  EXPECT_EQ(browser.at("properties").at("result_observation"), document.at("$defs").at("BrowserObservationOptions"));
  const auto result = protocol::schema_definition("ComputerResultObservation");
  EXPECT_EQ(result.at("properties").at("projection").at("enum"), parsed(R"(["auto","semantic","visual","combined"])"));
  EXPECT_EQ(result.at("properties").at("format").at("enum"), parsed(R"(["png","webp","jpeg"])"));
  // An unknown name gives null, unlike a broken reference inside a schema, which stops the
  // process.
  EXPECT_TRUE(protocol::schema_definition("NoSuchDefinition").is_null());
  // The history schema's definitions come first, unchanged.
  EXPECT_EQ(protocol::schema_definition("ConversationSearchInput"),
            agent_types::history_schema("ConversationSearchInput").value());
}

TEST(ToolContract, InliningFollowsChainsAndDropsSiblings) {
  // A reaches C through B, and the description beside its reference is lost on the way. D holds a
  // plain string that looks like a pointer and must stay a string, next to a real reference that
  // goes into an array: enum/1 is "a/b".
  const auto root =
      parsed(R"({"$defs":{"A":{"$ref":"#/$defs/B","description":"dropped"},"B":{"$ref":"#/$defs/C"},)"
             R"("C":{"type":"string","enum":["x~y","a/b"]},"D":["#/$defs/C",{"$ref":"#/$defs/C/enum/1"}]}})");
  EXPECT_EQ(json::to_string(protocol::inline_refs(root.at("$defs").at("A"), root)),
            R"({"type":"string","enum":["x~y","a/b"]})");
  EXPECT_EQ(json::to_string(protocol::inline_refs(root.at("$defs").at("D"), root)), R"(["#/$defs/C","a/b"])");
  // A slash inside a name is written ~1 in a JSON Pointer, so a~1b has to find the definition
  // called a/b and not look for b inside a.
  const auto escaped = parsed(R"({"$defs":{"a/b":{"const":1},"E":{"$ref":"#/$defs/a~1b"}}})");
  EXPECT_EQ(json::to_string(protocol::inline_refs(escaped.at("$defs").at("E"), escaped)), R"({"const":1})");
}

TEST(ToolContractDeathTest, DefectiveReferencesStopTheProcess) {
  // Runs the test program anew for each death check instead of going on in a forked copy, which is
  // safer when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A refers to itself, so following the reference would never end; it has to be noticed and
  // stopped.
  const auto loop = parsed(R"({"$defs":{"A":{"$ref":"#/$defs/A"}}})");
  EXPECT_DEATH(protocol::inline_refs(loop.at("$defs").at("A"), loop), "Recursive shared tool schema");
  // The part before the # names another document, and only references within the same document are
  // followed.
  const auto remote = parsed(R"({"$defs":{"A":{"$ref":"other.json#/x"}}})");
  EXPECT_DEATH(protocol::inline_refs(remote.at("$defs").at("A"), remote), "Shared schema references are local");
  // The reference has the right form, but there is no B in "$defs".
  const auto missing = parsed(R"({"$defs":{"A":{"$ref":"#/$defs/B"}}})");
  EXPECT_DEATH(protocol::inline_refs(missing.at("$defs").at("A"), missing), "Shared schema reference exists");
}

TEST(ToolContract, SequenceLimits) {
  // Up to 16 actions within 60 seconds. The schema states the same two numbers for the model, and
  // the end of WhatTheSequenceSchemasAccept checks them there, so both places change together.
  EXPECT_EQ(sequence::limits(sequence::Kind::browser), (sequence::Limits{16, 60}));
  EXPECT_EQ(sequence::limits(sequence::Kind::computer), (sequence::Limits{8, 60}));
}

// Builds a JSON array with `count` copies of one action, to try a sequence right at its limit and
// one past it. A comma goes before each copy but the first, and a count of 0 gives "[]".
std::string actions(int count, std::string_view action) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string(action);
  return out + "]";
}

TEST(ToolContract, WhatTheSequenceSchemasAccept) {
  struct Case {
    std::string definition;
    std::string value;
    bool valid;
  };
  const std::string click = R"({"kind":"click","target":"e1"})";
  const std::string move = R"({"kind":"move","x":1,"y":2,"text":null})";
  // The raw strings keep their backslashes, so "a\tb" becomes a tab only when the JSON is parsed.
  // Typed text may hold a newline and accented letters, but not a tab, a carriage return or
  // U+0085. Alt+Tab passes only with a window_ref and the window_command intent, while Control+s
  // needs neither. set_value must state an expected_value, and an empty one will do. An
  // action_index suits invoke but not focus. A stdio transport may not also carry an endpoint.
  const std::vector<Case> cases = {
      {"BrowserSequence", R"({"observation_id":"o1","actions":)" + actions(16, click) + "}", true},
      {"BrowserSequence", R"({"observation_id":"o1","actions":)" + actions(17, click) + "}", false},
      {"BrowserSequence", R"({"observation_id":"o1","actions":[{"kind":"click","size":1}]})", false},
      {"BrowserSequence", R"({"observation_id":"o1","actions":[{"kind":"drag_at","destination_point":[1,2,3]}]})",
       false},
      {"BrowserSequence", R"({"observation_id":null,"actions":[{"kind":"navigate","value":"https://a.example"}]})",
       true},
      {"BrowserSequence", R"({"observation_id":null,"actions":[{"kind":"click"},{"kind":"click"}]})", true},
      {"BrowserSequence",
       R"({"observation_id":"o","actions":[{"kind":"wait","expect":{"text":"x"}}],)"
       R"("result_observation":{"projection":"full"}})",
       true},
      {"BrowserSequence",
       R"({"observation_id":"o","actions":[{"kind":"click"}],"result_observation":{"text_limit":0}})", false},
      {"ComputerSequence", R"({"observation_id":"o1","actions":)" + actions(8, move) + "}", true},
      {"ComputerSequence", R"({"observation_id":"o1","actions":)" + actions(9, move) + "}", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"type","text":"a\tb","expected_selection":null}]})", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"type","text":"a\rb","expected_selection":null}]})", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"type","text":"dòng\nở đây","expected_selection":null}]})", true},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"type","text":"a\u0085","expected_selection":null}]})", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"key","chord":{"key":"s","modifiers":["Control","Control"]}}]})",
       false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"key","chord":{"key":"s","modifiers":["Super"]}}]})", true},
      {"ComputerSequence", R"({"observation_id":"o1","actions":[{"kind":"key","text":"Control+s"}]})", true},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"key","text":"Alt+Tab","window_ref":"w-1",)"
       R"("intent":"window_command"}]})",
       true},
      {"ComputerSequence", R"({"observation_id":"o1","actions":[{"kind":"key","text":"Alt+Tab"}]})", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"scroll","x":1,"y":1,"text":"down","distance":5001}]})", false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"click","x":1,"y":1,"text":null,"target_region":[1,2,3,4]}]})",
       true},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"click","x":1,"y":1,"text":null,"target_region":[1,2,3]}]})",
       false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"semantic","target_ref":"t-1","operation":"set_value",)"
       R"("value":"x"}]})",
       false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"semantic","target_ref":"t-1","operation":"set_value",)"
       R"("value":"x","expected_value":""}]})",
       true},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"semantic","target_ref":"t-1","operation":"focus",)"
       R"("action_index":0}]})",
       false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"semantic","target_ref":"t-1","operation":"invoke",)"
       R"("action_index":3}]})",
       true},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"semantic","target_ref":"t-1","operation":"set_window_bounds"}]})",
       false},
      {"ComputerSequence",
       R"({"observation_id":"o1","actions":[{"kind":"move","x":1,"y":2,"text":null}],)"
       R"("result_observation":{"projection":"visual","format":"webp"}})",
       true},
      {"McpConnectionConfig",
       R"({"id":"a","name":"A","revision":"1","transport":{"transport":"stdio","command":"x","cwd":"/",)"
       R"("endpoint":"https://a"}})",
       false},
      {"McpConnectionConfig",
       R"({"id":"a","name":"A","revision":"1","transport":{"transport":"streamable_http","endpoint":"https://a"}})",
       true},
      {"Permissions", R"({"version":3,"revision":1,"mode":"scoped","origins":[],"desktop":false,"mcp_tools":[]})",
       true},
      {"Permissions",
       R"({"version":3,"revision":1,"mode":"scoped","origins":["a","a"],"desktop":false,"mcp_tools":[]})", false},
  };
  for (const auto& c : cases) {
    // Checks the verdict only, not the reason for it, so a refused value should differ from an
    // accepted one in a single respect.
    EXPECT_EQ(compiled(c.definition).is_valid(parsed(c.value)), c.valid) << c.definition << " " << c.value;
  }
  const auto browser = protocol::schema_definition("BrowserSequence");
  // The validator gives this keyword no meaning: the deadline is only stated in the schema, and a
  // value cannot fail because of it. maxItems, in contrast, is enforced, as the cases with 16 and
  // 17 clicks show.
  EXPECT_EQ(browser.at("x-kovra-deadline-seconds"), 60);
  EXPECT_EQ(browser.at("properties").at("actions").at("maxItems"), 16);
}

TEST(ToolContract, DesktopObserveRequests) {
  // The rules tie members together. A semantic_page needs a projection that is named, and not
  // visual. An offset of 0 can stand alone, but an offset of 1 or a tree cursor needs the
  // observation_id it continues, and cursor and offset exclude each other. A search with a
  // window_ref needs an observation_id as well. A region may have fractions but no zero width, and
  // cannot be combined with a display_ref. Values that are not objects are refused, null among
  // them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {R"({"projection":"visual","display_ref":"display-1"})", true},
      {R"({"semantic_page":{}})", false},
      {R"({"projection":"visual","semantic_page":{}})", false},
      {R"({"projection":"semantic","semantic_page":{}})", true},
      {R"({"semantic_search":{"limit":3}})", false},
      {R"({"semantic_search":{"name":"Save","window_ref":"w-1"}})", false},
      {R"({"semantic_search":{"role":"button","window_ref":"w-1","observation_id":"o"}})", true},
      {R"({"semantic_search":{"name":"Save"},"format":"png"})", false},
      {R"({"display_ref":"display-1","region":{"observation_id":"o","x":0,"y":0,"width":1,"height":1}})", false},
      {R"({"region":{"observation_id":"o","x":0,"y":0,"width":0,"height":1}})", false},
      {R"({"region":{"observation_id":"o","x":0.5,"y":0,"width":1.5,"height":1}})", true},
      {R"({"projection":"auto","semantic_page":{"tree_cursor":"c","offset":0,"observation_id":"o"}})", false},
      {R"({"projection":"auto","semantic_page":{"tree_cursor":"c","observation_id":"o"}})", true},
      {R"({"projection":"auto","semantic_page":{"offset":0}})", true},
      {R"({"projection":"auto","semantic_page":{"offset":1}})", false},
      {R"({"projection":"auto","semantic_page":{"offset":1,"observation_id":"o"}})", true},
      {R"({"projection":"visual","read_text":{"observation_id":"o","target_ref":"t-1","source":"text"}})", false},
      {R"({"read_text":{"observation_id":"o","target_ref":"t-1","source":"text"}})", true},
      {R"({"zoom":2})", false},
      {"[]", false},
      {"null", false},
  };
  for (const auto& [value, valid] : cases)
    EXPECT_EQ(protocol::valid_desktop_observation(parsed(value)), valid) << value;
}

TEST(BrowserSchemas, ActionAndObserve) {
  const auto action = surface::browser::action_schema();
  std::vector<std::string> properties;
  // The schema of a single step; the checks below read its members and their order.
  const auto& step = action.at("properties").at("steps").at("items");
  for (const auto& m : step.at("properties").get_object()) properties.emplace_back(m.key());
  // There is no "dx" in the list, so a step that carries one is refused further down.
  EXPECT_EQ(properties, (std::vector<std::string>{"kind", "url", "tab", "id", "to_id", "text", "option", "on", "keys",
                                                  "x", "y", "from", "to", "dy", "seconds", "appears"}));
  EXPECT_EQ(json::to_string(step.at("properties").at("kind").at("enum")),
            R"(["navigate","new_tab","select_tab","close_tab","back","press","set_text","select","toggle","click",)"
            R"("double_click","right_click","move","drag","scroll","key","wait"])");
  EXPECT_EQ(json::to_string(step.at("properties").at("from")),
            R"({"type":"array","items":{"type":"number"},"minItems":2,"maxItems":2})");
  // The accepted words appear only in the description. Without an enum the schema lets any string
  // through, so the values are not checked at this level.
  EXPECT_EQ(json::to_string(action.at("properties").at("observe")),
            R"({"type":"string","description":"What to look at after the batch: auto (default; controls and text, )"
            R"(with a screenshot after pixel steps), none, controls or screenshot."})");
  auto schema = json_schema::Schema::compile(action).value();
  // Builds a batch of n identical steps that are valid in themselves, so that only their number
  // can decide the verdict.
  auto steps = [](int n) {
    std::string out = R"({"steps":[)";
    for (int i = 0; i < n; ++i) out += i ? R"(,{"kind":"back"})" : R"({"kind":"back"})";
    return out + "]}";
  };
  EXPECT_TRUE(schema.is_valid(parsed(steps(1))));
  // 50 is the largest batch; 51 steps and an empty list fall just outside the range.
  EXPECT_TRUE(schema.is_valid(parsed(steps(50))));
  EXPECT_FALSE(schema.is_valid(parsed(steps(51))));
  EXPECT_FALSE(schema.is_valid(parsed(steps(0))));
  // "type" is an action of the computer sequence but not a kind of browser step.
  EXPECT_FALSE(schema.is_valid(parsed(R"({"steps":[{"kind":"type"}]})")));
  // dy counts whole units, so a fraction is refused.
  EXPECT_FALSE(schema.is_valid(parsed(R"({"steps":[{"kind":"scroll","dy":1.5}]})")));
  // A drag point needs exactly two numbers, as minItems and maxItems say above.
  EXPECT_FALSE(schema.is_valid(parsed(R"({"steps":[{"kind":"drag","from":[1]}]})")));
  EXPECT_FALSE(schema.is_valid(parsed(R"({"steps":[{"kind":"back","dx":1}]})")));
  // Unknown members are refused beside the steps as well as inside one.
  EXPECT_FALSE(schema.is_valid(parsed(R"({"steps":[{"kind":"back"}],"extra":1})")));

  const auto observe = surface::browser::observe_schema();
  EXPECT_EQ(json::to_string(observe.at("properties").at("include")),
            R"({"type":"string","enum":["auto","both","controls","screenshot"],"description":"Default auto: )"
            R"(controls and text. both or screenshot to see the page."})");
  // Nothing is required, so an empty object is a complete observe request.
  EXPECT_FALSE(observe.get_object().contains("required"));
  EXPECT_TRUE(json_schema::Schema::compile(observe).value().is_valid(parsed("{}")));
}

TEST(ObservationMetadata, CopiesWhatTheObservationHolds) {
  // The values sit at different depths here and are gathered under new names:
  // semantic_page.next_offset becomes next_semantic_offset, and
  // accessibility.node_enumeration.complete becomes semantic_tree_complete. The projection is used
  // twice, once whole as the scope and once for its source_observation_id.
  const auto full = parsed(R"({"observation_id":"o1","captured_at_ms":5,"session_generation":2,"document_id":"d",)"
                           R"("projection":{"source_observation_id":"s","k":1},"next_element_offset":3,)"
                           R"("semantic_page":{"next_offset":4,"next_tree_cursor":"c"},"collection_truncated":false,)"
                           R"("accessibility":{"node_enumeration":{"complete":true}}})");
  EXPECT_EQ(json::to_string(sequence::observation_metadata("desktop", full)),
            R"({"source":"desktop","id":"o1","captured_at_ms":5,"source_observation_id":"s","session_generation":2,)"
            R"("document_id":"d","scope":{"source_observation_id":"s","k":1},"coverage":{"next_element_offset":3,)"
            R"("next_semantic_offset":4,"next_tree_cursor":"c","collection_truncated":false,)"
            R"("semantic_tree_complete":true}})");
  auto scoped = full;
  // element_scope comes before the projection, and its mere presence decides. Here it is null, so
  // the scope is null although the projection is still there.
  scoped.get_object()["element_scope"] = nullptr;
  EXPECT_TRUE(sequence::observation_metadata("desktop", scoped).at("scope").is_null());
  // An observation that is not an object still yields each member, set to null, so a reader finds
  // the same shape every time.
  EXPECT_EQ(json::to_string(sequence::observation_metadata("desktop", parsed("7"))),
            R"({"source":"desktop","id":null,"captured_at_ms":null,"source_observation_id":null,)"
            R"("session_generation":null,"document_id":null,"scope":null,"coverage":{"next_element_offset":null,)"
            R"("next_semantic_offset":null,"next_tree_cursor":null,"collection_truncated":null,)"
            R"("semantic_tree_complete":null}})");

  auto stamped = parsed(R"({"captured_at_ms":1,"z":0})").get_object();
  // Replaces the time that is already there and leaves the member in its place, before "z".
  sequence::stamp_capture(stamped, std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)));
  EXPECT_EQ(json::to_string(json::Value(stamped)), R"({"captured_at_ms":1234,"z":0})");
  json::Object before_epoch;
  // A clock set before 1970 gives a negative count of milliseconds, which is recorded as null
  // rather than as a number.
  sequence::stamp_capture(before_epoch, std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
  EXPECT_EQ(json::to_string(json::Value(before_epoch)), R"({"captured_at_ms":null})");

  EXPECT_EQ(json::to_string(sequence::WireScreenshot::from_screenshot("", "image/png").to_value()),
            R"({"mime":"image/png","base64":""})");
  // Two bytes fill only three of the four base64 characters, so the result ends in one "=".
  EXPECT_EQ(sequence::WireScreenshot::from_screenshot("ab", "image/jpeg").base64, "YWI=");
}

}  // namespace
}  // namespace kovra::tools_common
