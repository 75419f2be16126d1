// Values both ways between JSON and SQLite, one table: a parameter as it is stored and read back,
// and result columns as JSON.

#include <string>

#include <gtest/gtest.h>

#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

class StoreValuesTest : public ScratchTest {};

TEST_F(StoreValuesTest, ParametersBindAsTheirSqliteTypeAndReadBack) {
  open_main();
  struct Case {
    const char* param;
    const char* expected;
  };
  const Case cases[] = {
      {"null", R"([{"v":null,"t":"null"}])"},
      {"true", R"([{"v":1,"t":"integer"}])"},
      {"false", R"([{"v":0,"t":"integer"}])"},
      {"3", R"([{"v":3,"t":"integer"}])"},
      {"-9223372036854775808", R"([{"v":-9223372036854775808,"t":"integer"}])"},
      {"9223372036854775807", R"([{"v":9223372036854775807,"t":"integer"}])"},
      // Past the signed range: the nearest double.
      {"9223372036854775808", R"([{"v":9.223372036854776e18,"t":"real"}])"},
      {"18446744073709551615", R"([{"v":1.8446744073709552e19,"t":"real"}])"},
      {"1.5", R"([{"v":1.5,"t":"real"}])"},
      {"1e2", R"([{"v":100.0,"t":"real"}])"},
      {R"("héllo")", R"([{"v":"héllo","t":"text"}])"},
      {R"([1,{"a":"x"}])", R"([{"v":"[1,{\"a\":\"x\"}]","t":"text"}])"},
      {R"({"b":[],"a":null})", R"([{"v":"{\"b\":[],\"a\":null}","t":"text"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all("SELECT ?1 AS v, typeof(?1) AS t", std::string("[") + c.param + "]"), c.expected) << c.param;
  }
}

TEST_F(StoreValuesTest, ColumnsReadAsJson) {
  open_main();
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT x'00ff10' AS b, x'' AS e", R"([{"b":3,"e":0}])"},
      {"SELECT 1e999 AS p, -1e999 AS n, 0.0/0 AS z", R"([{"p":null,"n":null,"z":null}])"},
      {"SELECT 9007199254740993 AS big", R"([{"big":9007199254740993}])"},
      {"SELECT CAST(x'61ff62e282' AS TEXT) AS t", "[{\"t\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}]"},
      {"SELECT 1 AS a, 2 AS b, 3 AS a", R"([{"a":3,"b":2}])"},
      {"SELECT NULL AS n, 'x' AS s", R"([{"n":null,"s":"x"}])"},
      {"VALUES (1), (2), (3)", R"([{"column1":1},{"column1":2},{"column1":3}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(all(c.sql), c.expected) << c.sql;
}

// JSON.stringify nests without bound; the reader takes 128 levels, and a deeper argument counts as
// null (binding nothing) rather than being cut.
TEST_F(StoreValuesTest, ArgumentsNestUpToTheReadersDepth) {
  open_main();
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string inner127 = nested(127);
  EXPECT_EQ(all("SELECT length(?) AS n", "[" + inner127 + "]"), R"([{"n":254}])");
  EXPECT_EQ(all("SELECT length(?) AS n", "[" + nested(128) + "]"),
            "error: Wrong number of parameters passed to query. Got 0, needed 1");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
