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
  EXPECT_TRUE(is_uuid(v4()));
}

}  // namespace
}  // namespace kovra::uuid
