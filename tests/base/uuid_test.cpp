#include "kovra/base/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Ids are drawn from a reserve of bytes generated ahead: a forked child must not hand out the ids
// its parent goes on to make.
TEST(Uuid, AForkedChildMakesIdsOfItsOwn) {
  (void)v4();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = v4();
    (void)!::write(out[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string parent = v4();
  std::string from_child(kTextSize, '\0');
  EXPECT_EQ(::read(out[0], from_child.data(), from_child.size()), static_cast<ssize_t>(kTextSize));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(is_uuid(from_child)) << from_child;
  EXPECT_NE(from_child, parent);
}

}  // namespace
}  // namespace kovra::uuid
