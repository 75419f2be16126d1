// Which listed entries a request's ids select.

#include <gtest/gtest.h>

#include "kovra/runtime/mcp/entry_filters.hpp"

namespace kovra::runtime::mcp {
namespace {

TEST(EntryFilters, OnlyATextIdEqualToAListedOneSelects) {
  struct Case {
    std::vector<std::string> ids;
    std::string entry;
    bool selected;
  };
  // The comparison is case-sensitive and the number 7 does not match the text "7"; an entry
  // without an id, or one that is an array or bare string, gives false.
  const std::vector<Case> cases = {
      {{"a", "b"}, R"({"id":"b","tools":[]})", true},
      {{"a"}, R"({"id":"A"})", false},
      {{"7"}, R"({"id":7})", false},
      {{}, R"({"id":"a"})", false},
      {{"a"}, R"({"name":"a"})", false},
      {{"a"}, R"(["a"])", false},
      {{"a"}, R"("a")", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each case's entry must be valid JSON.
    EXPECT_EQ(entry_id_in(c.ids, *json::parse(c.entry)), c.selected) << c.entry;
  }
}

}  // namespace
}  // namespace kovra::runtime::mcp
