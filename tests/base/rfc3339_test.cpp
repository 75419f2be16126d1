// RFC 3339 times: the strict reader of peers' times and the relay records' millisecond writer,
// whose text the reader takes back to the same millisecond.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/rfc3339.hpp"

namespace kovra::time_text {
namespace {

using namespace std::chrono;

TEST(Rfc3339, MillisecondTextsReadBackAndBadTextsAreRefused) {
  const auto at = sys_days{year{2026} / 12 / 20} + hours(18) + minutes(21) + seconds(43) + microseconds(512999);
  EXPECT_EQ(utc_millis(time_point_cast<system_clock::duration>(at)), "2026-12-20T18:21:43.512Z");
  EXPECT_EQ(utc_millis(time_point_cast<system_clock::duration>(sys_days{year{1999} / 1 / 2})),
            "1999-01-02T00:00:00.000Z");
  EXPECT_EQ(utc_millis(time_point_cast<system_clock::duration>(at), StampForm::basic), "20261220T182143.512Z");
  const auto read = parse_rfc3339("2026-12-20T18:21:43.512Z");
  ASSERT_TRUE(read);
  EXPECT_EQ(time_point_cast<milliseconds>(*read), time_point_cast<milliseconds>(at));
  EXPECT_EQ(parse_rfc3339("2026-12-20T19:21:43.512+01:00").value(), *read);
  for (const char* bad : {"2026-12-20", "2026-12-20T18:21:43", "2026-13-20T18:21:43Z", "2026-12-20T18:21:43Zx"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovra::time_text
