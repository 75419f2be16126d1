// The tool contract and the desktop protocol document hold the same definitions: the same members
// (the grant's in another order: the contract lists them as its table does, the protocol in the
// record's order), and the same answer for each request of a corpus, so neither copy can drift.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/runtime/protocol/approval_params.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/tools_common/contract.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::runtime::protocol {
namespace {

// Two tests compare the definitions named here, taken from
// tools_common::protocol::schema_definition on one side and from the `$defs` of the protocol
// validator's document on the other. The first compares them as data, by member names and
// `required` lists. The second compiles both copies and compares whether each accepts the same
// JSON value; its corpus names its own definitions, so a name added here gains no requests there.
// A third test leaves schemas aside and compares enum names with the word lists of the surface
// targets.
constexpr std::string_view kShared[] = {"Action",
                                        "NativeAction",
                                        "Permissions",
                                        "NativeWindowCommandKey",
                                        "NativeKey",
                                        "BrowserKey",
                                        "BrowserSequence",
                                        "DesktopSemanticAction",
                                        "ComputerSequence",
                                        "BrowserObservationOptions",
                                        "VisualTargetRegion",
                                        "ComputerResultObservation",
                                        "DesktopObserve",
                                        "McpConnectionConfig"};

// Sorting makes the result independent of the order in which a document lists its members:
// properties `b`, `a` and properties `a`, `b` both give {"a", "b"}. Only the top level is read, so
// nested members and the schemas of the members play no part. A definition that is no object or
// has no `properties` gives an empty list, and two such definitions compare equal.
std::vector<std::string> members(const json::Value& definition) {
  std::vector<std::string> out;
  const json::Value* properties = definition.is_object() ? definition.get_object().if_contains("properties") : nullptr;
  if (properties == nullptr) return out;
  for (const auto& m : properties->get_object()) out.emplace_back(m.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Compiles one definition out of the protocol document by building a small schema around it: for
// "Permissions" the root is just a `$ref` to "#/$defs/Permissions". The whole `$defs` is copied
// in, not only the named entry, so that references from that definition to its neighbours still
// resolve.
json_schema::Schema protocol_definition(std::string_view name) {
  json::Object wrapper;
  wrapper["$defs"] = validator().document().at("$defs");
  wrapper["$ref"] = "#/$defs/" + std::string(name);
  return json_schema::Schema::compile(json::Value(std::move(wrapper))).value();
}

TEST(ToolContractDrift, SameMembersAsTheProtocolDocument) {
  const auto& defs = validator().document().at("$defs");
  for (std::string_view name : kShared) {
    const auto contract = tools_common::protocol::schema_definition(name);
    EXPECT_EQ(members(contract), members(defs.at(name))) << name;
    // Unlike the member names, the `required` arrays are compared as they stand, so their order
    // counts. A missing list becomes JSON null on either side: two missing lists are equal, while
    // a list present in only one copy fails, even if it is empty.
    EXPECT_EQ(
        contract.as_object().if_contains("required") != nullptr ? contract.at("required") : json::Value(),
        defs.at(name).as_object().if_contains("required") != nullptr ? defs.at(name).at("required") : json::Value())
        << name;
  }
}

TEST(ToolContractDrift, SameAnswersAsTheProtocolDocument) {
  // The entries carry no expected verdict, because only agreement is tested: a request refused by
  // both copies passes just as one accepted by both. Near pairs, such as the grant with revision 1
  // and then 0, probe one rule at a time. Adjacent raw literals join into one JSON text, and the
  // `\t` in a raw literal reaches the JSON parser as an escape.
  const std::vector<std::pair<std::string, std::string>> corpus = {
      {"DesktopObserve", "{}"},
      {"DesktopObserve", R"({"projection":"visual","display_ref":"display-1"})"},
      {"DesktopObserve", R"({"semantic_page":{}})"},
      {"DesktopObserve", R"({"projection":"semantic","semantic_page":{"offset":1}})"},
      {"DesktopObserve", R"({"projection":"semantic","semantic_page":{"tree_cursor":"c","observation_id":"o"}})"},
      {"DesktopObserve", R"({"semantic_search":{"name":"Save","window_ref":"w-1"}})"},
      {"DesktopObserve", R"({"region":{"observation_id":"o","x":0,"y":0,"width":0,"height":1}})"},
      {"DesktopObserve",
       R"({"projection":"visual","read_text":{"observation_id":"o","target_ref":"t","source":"text"}})"},
      {"DesktopSemanticAction", R"({"kind":"semantic","target_ref":"t","operation":"invoke"})"},
      {"DesktopSemanticAction", R"({"kind":"semantic","target_ref":"t","operation":"invoke","action_index":2})"},
      {"DesktopSemanticAction", R"({"kind":"semantic","target_ref":"t","operation":"focus","value":"x"})"},
      {"DesktopSemanticAction",
       R"({"kind":"semantic","target_ref":"t","operation":"set_value","value":"x","expected_value":1})"},
      {"DesktopSemanticAction",
       R"({"kind":"semantic","target_ref":"t","operation":"set_value","value":"x","expected_value":[1]})"},
      {"DesktopSemanticAction",
       R"({"kind":"semantic","target_ref":"t","operation":"set_window_bounds","bounds":{"x":0,"y":0,"width":1,)"
       R"("height":1}})"},
      {"ComputerSequence", R"({"observation_id":"o","actions":[{"kind":"move","x":1,"y":2,"text":null}]})"},
      {"ComputerSequence",
       R"({"observation_id":"o","actions":[{"kind":"key","chord":{"key":"s","modifiers":[]},"text":"Enter"}]})"},
      {"ComputerSequence",
       R"({"observation_id":"o","actions":[{"kind":"type","text":"a\tb","expected_selection":null}]})"},
      {"ComputerSequence",
       R"({"observation_id":"o","actions":[{"kind":"semantic","target_ref":"t","operation":"focus"}],)"
       R"("result_observation":{"format":"gif"}})"},
      {"BrowserSequence", R"({"observation_id":null,"actions":[{"kind":"navigate","value":"https://a.example"}]})"},
      {"BrowserSequence", R"({"observation_id":"o","actions":[{"kind":"drag_at","destination_point":[1,-2]}]})"},
      {"Permissions", R"({"version":3,"revision":1,"mode":"scoped","origins":[],"desktop":false,"mcp_tools":[]})"},
      {"Permissions", R"({"version":3,"revision":0,"mode":"scoped","origins":[],"desktop":false,"mcp_tools":[]})"},
      {"McpConnectionConfig",
       R"({"id":"a","name":"A","revision":"1","transport":{"transport":"stdio","command":"x","cwd":"/"}})"},
      {"VisualTargetRegion", "null"},
      {"VisualTargetRegion", "[1,2,3,4294967296]"},
  };
  for (const auto& [name, text] : corpus) {
    // Each corpus text must parse as JSON, since the result is unwrapped unchecked; "null" is a
    // JSON value to be judged, not a missing one.
    const auto value = json::parse(text).value();
    // The contract's definition is compiled directly, without a wrapper like the one
    // protocol_definition builds, so it has to carry whatever it refers to.
    const auto contract = json_schema::Schema::compile(tools_common::protocol::schema_definition(name)).value();
    EXPECT_EQ(contract.is_valid(value), protocol_definition(name).is_valid(value)) << name << " " << text;
  }
}

// Remembered approvals name targets and step groups with the step language's own words.
TEST(ToolContractDrift, ApprovalWordsAreTheStepLanguages) {
  // Brings name lists of different container types to one comparable type. The list is taken by
  // value and is gone on return, so its elements must view text that lives elsewhere.
  auto words = [](auto names) { return std::vector<std::string_view>(names.begin(), names.end()); };
  // Vector equality covers count and order as well as spelling, so the same words in another order
  // fail.
  EXPECT_EQ(words(enum_names(StepGroup{})), words(tools_common::surface::kApprovalGroupNames));
  EXPECT_EQ(words(enum_names(TargetKind{})), words(tools_common::surface::kTargetKindNames));
}

}  // namespace
}  // namespace kovra::runtime::protocol
