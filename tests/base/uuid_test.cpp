#include "kovra/base/uuid.hpp"

#include <gtest/gtest.h>

namespace kovra::uuid {
namespace {

TEST(Uuid, IsUuidTakesTheHyphenatedFormOnly) {
  struct Case {
    std::string_view text;
    bool uuid;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
      {"0f8fad5g-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid(c.text), c.uuid) << c.text;
}

TEST(Uuid, FreshIdsAreLowerCaseVersionFourOfTheStandardVariant) {
  const std::string first = v4();
  for (int i = 0; i < 64; ++i) {
    const std::string id = i == 0 ? first : v4();
    EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    if (i > 0) {
      EXPECT_NE(id, first);
    }
  }
}

}  // namespace
}  // namespace kovra::uuid
