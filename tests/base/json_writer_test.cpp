#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::json {
namespace {

std::string fmt(double v) {
  char buf[40];
  return std::string(buf, format_double(v, buf));
}

TEST(FormatDouble, LaysOutShortestDigitsByDecimalExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e21, "1e21"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace kovra::json
