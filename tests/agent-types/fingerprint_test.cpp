#include <gtest/gtest.h>

#include <limits>

#include "kovra/agent_types/fingerprint.hpp"
#include "kovra/base/sha256.hpp"

using kovra::sha256_hex;

namespace kovra::agent_types::fingerprint {
namespace {

std::string fp(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto d = digest(*v);
  EXPECT_TRUE(d) << text;
  return *d;
}

TEST(Fingerprint, IgnoresMemberOrderWhiteSpaceAndNumberSpelling) {
  EXPECT_EQ(fp(R"({"a":1,"b":[true,null,"x"]})"), fp(R"( { "b" : [ true , null , "x" ] , "a" : 1 } )"));
  EXPECT_EQ(fp("1"), fp("1.0"));
  EXPECT_EQ(fp("1"), fp("1e0"));
  // Beyond 2^53 integers that round to the same double collide.
  EXPECT_EQ(fp("9007199254740993"), fp("9007199254740992"));
  EXPECT_EQ(fp("{}"), sha256_hex("{}"));
  EXPECT_EQ(fp("null"), sha256_hex("null"));
  EXPECT_EQ(fp(R"({"b":1e21,"a":0.000001})"), sha256_hex(R"({"a":0.000001,"b":1e+21})"));
  EXPECT_NE(fp(R"({"tool":"x"})"), fp(R"({"tool":"x","fingerprint_scheme":"jcs-sha256-v1"})"));
  std::string d = fp(R"({"x":[1,2,3]})");
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Fingerprint, NonFiniteNumberFails) {
  json::Object o;
  o["x"] = std::numeric_limits<double>::infinity();
  auto d = digest(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "invalid float value");
}

}  // namespace
}  // namespace kovra::agent_types::fingerprint
