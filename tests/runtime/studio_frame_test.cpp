// The Studio request frame: the route table's exact matching by length group, the two forms of a
// params decoding failure, and the method table's Studio rows against the route table.

#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/studios/studio_params.hpp"
#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::studios {
namespace {

constexpr std::string_view kFixed = "Thông tin gửi tới runtime chưa hợp lệ.";
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(StudioRouteTable, FindsEachNameInItsLengthGroupAndNothingNearIt) {
  std::set<std::string_view> names;
  for (const auto& row : studio_methods()) {
    EXPECT_EQ(find_studio_method(row.name), &row) << row.name;
    names.insert(row.name);
  }
  EXPECT_EQ(names.size(), 33u);
  for (const std::string& near : std::vector<std::string>{"studio.List", "studio.list ", "studio.lists", "studio.lis", " studio.list",
                                 "STUDIO.LIST", "studio.create", "studio.install", "studio.export",
                                 "studio.package.Inspect", "studio.package.inspectx", "studio.connection.authorizE",
                                 std::string("studio.list\0", 12), "", "studio.", "studio.core.invoke.",
                                 // lengths 17, 24 and 25 hold no name
                                 "studio.aaaaaaaaaa", "studio.aaaaaaaaaaaaaaaaa", "studio.aaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(find_studio_method(near), nullptr) << near;
  }
}

TEST(StudioRouteTable, TheMethodTableServesExactlyTheStudioNamesOfTheRouteTable) {
  std::set<std::string_view> rows;
  for (const auto& route : transport::routes()) {
    if (!route.method.starts_with("studio.")) continue;
    rows.insert(route.method);
    const StudioMethod* method = find_studio_method(route.method);
    ASSERT_NE(method, nullptr) << route.method << " has a row but the Studio service does not answer it";
    EXPECT_EQ(route.gates.host_only, method->host) << route.method;
    // Only `studio.core.invoke` waits for an update to finish installing.
    const bool gated = route.gates.update != transport::UpdateCheck::none;
    EXPECT_EQ(gated, route.method == "studio.core.invoke") << route.method;
    EXPECT_FALSE(route.gates.relayed) << route.method << " must not be reachable from a relayed request";
  }
  EXPECT_EQ(rows.size(), studio_methods().size());
}

struct DecodeCase {
  std::string name;
  std::string method;
  std::string params;
  // The failure's text, or empty when the params decode.
  std::string failure;
};

std::string failure_of(const std::string& method, const std::string& params) {
  const StudioMethod* row = find_studio_method(method);
  if (row == nullptr) return "no such method";
  auto value = json::parse(params);
  if (!value) return "bad fixture";
  auto decoded = decode_params(row->params, *value);
  return decoded ? std::string() : decoded.error().message;
}

TEST(StudioParams, DecodingFailuresTakeTheFormOfTheirRecord) {
  const std::string id = "\"" + std::string(kUuid) + "\"";
  const DecodeCase cases[] = {
      {"Empty takes nothing", "studio.list", "{}", ""},
      {"Empty names the member it refuses", "studio.drafts", R"({"x":1})", "unknown field `x`, there are no fields at $"},
      {"a desktop record hides the decoder", "studio.tools", "{}", std::string(kFixed)},
      {"a default may be left out", "studio.uninstall", "{\"id\":" + id + "}", ""},
      {"a default given null is refused", "studio.uninstall", "{\"id\":" + id + ",\"keep_data\":null}",
       std::string(kFixed)},
      {"an optional null means absent", "studio.settings.set", "{\"id\":" + id + ",\"values\":null}", ""},
      {"a fraction is not a sequence number", "studio.version.restore", "{\"id\":" + id + ",\"seq\":1.5}",
       std::string(kFixed)},
      {"beyond the signed range", "studio.version.restore", "{\"id\":" + id + ",\"seq\":9223372036854775808}",
       std::string(kFixed)},
      {"the decoder holds no minimum", "studio.version.restore", "{\"id\":" + id + ",\"seq\":-1}", ""},
      {"a host record names the missing member", "studio.page.set", "{\"id\":" + id + "}", "missing field `open` at $"},
      {"another letter case is another member", "studio.page.set", "{\"id\":" + id + ",\"Open\":true}",
       "unknown field `Open`, expected `id` or `open` at $"},
      {"a host default given null is refused", "studio.core.invoke",
       "{\"id\":" + id + R"(,"action":"a","arguments":{},"preview":null})",
       "invalid type: null, expected a boolean at $.preview"},
      {"a host default may be left out", "studio.core.invoke", "{\"id\":" + id + R"(,"action":"a","arguments":{}})",
       ""},
      {"the array form of a host record", "studio.page.set", "[" + id + ",true]", ""},
      {"the array form of a desktop record", "studio.trust.set", "[" + id + ",false]", ""},
      {"a short array", "studio.package.inspect", "[]", "invalid length 0, expected struct StudioInstall with 1 element at $"},
      {"a package path of the wrong type", "studio.package.inspect", R"({"path":7})",
       "invalid type: integer `7`, expected a string at $.path"},
      {"params that are no record", "studio.package.inspect", R"("x")",
       "invalid type: string \"x\", expected struct StudioInstall at $"},
      {"a desktop record given text", "studio.plan.install", R"("x")", std::string(kFixed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.method, c.params), c.failure);
  }
}

TEST(StudioParams, DefaultsAndOptionalNullsReadAsTheRecordSays) {
  auto uninstall = decode_params(Params::uninstall, *json::parse(std::string(R"({"id":")") + std::string(kUuid) + "\"}"));
  ASSERT_TRUE(uninstall);
  EXPECT_FALSE(std::get<protocol::StudioUninstallParams>(*uninstall).keep_data);
  auto settings =
      decode_params(Params::settings_set, *json::parse(std::string(R"({"id":")") + std::string(kUuid) +
                                                       R"(","values":{"a":null}})"));
  ASSERT_TRUE(settings);
  const auto& set = std::get<protocol::StudioSettingsSet>(*settings);
  ASSERT_TRUE(set.values.has_value());
  EXPECT_EQ(json::to_string(*set.values), R"({"a":null})");
  EXPECT_FALSE(set.desktop.has_value());
  auto page = decode_params(Params::page, *json::parse(std::string("[\"") + std::string(kUuid) + "\",true]"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(std::get<host_contract::StudioPage>(*page).open);
}

}  // namespace
}  // namespace kovra::runtime::studios
