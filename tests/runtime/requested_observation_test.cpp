// The observation a browser or desktop call asks for, as `tool.started` announces it.

#include <gtest/gtest.h>

#include <string>

#include "kovra/runtime/journal/requested_observation.hpp"

namespace kovra::runtime::journal {
namespace {

TEST(RequestedObservation, SummarisesTheRequestOfSurfaceCallsOnly) {
  const std::string nothing_asked =
      R"({"projection":null,"scope":null,"screenshot":null,"element_offset":null,"text_offset":null,)"
      R"("option_offset":null,"has_text_query":false,"has_crop":false,"has_target_read":false,)"
      R"("semantic_page":false,"has_tree_cursor":false,"semantic_search":false})";
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string summary;
  };
  const std::vector<Case> cases{
      {"a tool of no surface", "read", R"({"path":"a.txt","screenshot":true})", "null"},
      {"an action without an observation after it", "browser_action", R"({"steps":[]})", "null"},
      {"an action's observation, not its own arguments", "desktop_action",
       R"({"screenshot":true,"result_observation":{"projection":"compact","text_query":"OK"}})",
       R"({"projection":"compact","scope":null,"screenshot":null,"element_offset":null,"text_offset":null,)"
       R"("option_offset":null,"has_text_query":true,"has_crop":false,"has_target_read":false,)"
       R"("semantic_page":false,"has_tree_cursor":false,"semantic_search":false})"},
      {"a crop and a text search", "desktop_observe", R"({"region":{"x":1},"text_query":"Save"})",
       R"({"projection":null,"scope":null,"screenshot":null,"element_offset":null,"text_offset":null,)"
       R"("option_offset":null,"has_text_query":true,"has_crop":true,"has_target_read":false,)"
       R"("semantic_page":false,"has_tree_cursor":false,"semantic_search":false})"},
      {"copied values kept as given, tests by type", "browser_observe",
       R"({"screenshot":true,"element_offset":40,"text_query":3,"read_text":{"id":"e1"},)"
       R"("semantic_page":{"tree_cursor":"c2"},"semantic_search":{"q":"x"}})",
       R"({"projection":null,"scope":null,"screenshot":true,"element_offset":40,"text_offset":null,)"
       R"("option_offset":null,"has_text_query":false,"has_crop":false,"has_target_read":true,)"
       R"("semantic_page":true,"has_tree_cursor":true,"semantic_search":true})"},
      {"a request that is not an object", "browser_observe", R"([1,2])", nothing_asked},
      {"an observation asked as null", "browser_action", R"({"result_observation":null})", nothing_asked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_string(requested_observation(c.tool, *json::parse(c.arguments))), c.summary);
  }
}

}  // namespace
}  // namespace kovra::runtime::journal
