// The Studio methods' params: the two forms of a decoding failure, and the defaults and optional
// nulls of the records.

#include <map>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios {
namespace {

// Checks how decode_params turns JSON into the record a method reads, and which message comes back
// when it cannot. The case table runs through failure_of, which looks the record up in kRecords,
// parses the text and decodes it; the second test decodes directly and reads the typed record out
// of the variant. Refusals come in two forms: some records answer with the one fixed sentence
// whatever went wrong, while others pass on the decoder's own message with the JSON path.
constexpr std::string_view kFixed = "Thông tin gửi tới runtime chưa hợp lệ.";
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The record each method of the cases below reads, as its entry decodes it.
const std::map<std::string, Params, std::less<>> kRecords = {
    {"studio.core.invoke", Params::invoke},       {"studio.drafts", Params::empty},
    {"studio.list", Params::empty},               {"studio.package.inspect", Params::install},
    {"studio.page.set", Params::page},            {"studio.plan.install", Params::plan_install},
    {"studio.settings.set", Params::settings_set}, {"studio.tools", Params::id},
    {"studio.trust.set", Params::trust},          {"studio.uninstall", Params::uninstall},
    {"studio.version.restore", Params::version_restore},
};

struct DecodeCase {
  std::string name;
  std::string method;
  std::string params;
  // The failure's text, or empty when the params decode.
  std::string failure;
};

// Success is the empty string. The two texts for a method without a row and for JSON that does not
// parse match no expected failure below, so a mistyped case shows up as a mismatch instead of
// passing.
std::string failure_of(const std::string& method, const std::string& params) {
  const auto row = kRecords.find(method);
  if (row == kRecords.end()) return "no such method";
  auto value = json::parse(params);
  if (!value) return "bad fixture";
  auto decoded = decode_params(row->second, *value);
  return decoded ? std::string() : decoded.error().message;
}

TEST(StudioParams, DecodingFailuresTakeTheFormOfTheirRecord) {
  // The id carries its own quotes, so the same text can be spliced into the object form and the
  // array form.
  const std::string id = "\"" + std::string(kUuid) + "\"";
  // The sequence cases mark what decoding does and does not hold. 9223372036854775808 is one past
  // the largest signed 64-bit value and is refused, as is 1.5, but -1 decodes, so code that needs
  // a positive number has to check it after decoding. The null cases differ in the same way:
  // keep_data may be left out but not be null, while a null values reads as absent.
  const DecodeCase cases[] = {
      {"Empty takes nothing", "studio.list", "{}", ""},
      {"Empty names the member it refuses", "studio.drafts", R"({"x":1})",
       "unknown field `x`, there are no fields at $"},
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
      {"a short array", "studio.package.inspect", "[]",
       "invalid length 0, expected struct StudioInstall with 1 element at $"},
      {"a package path of the wrong type", "studio.package.inspect", R"({"path":7})",
       "invalid type: integer `7`, expected a string at $.path"},
      {"params that are no record", "studio.package.inspect", R"("x")",
       "invalid type: string \"x\", expected struct StudioInstall at $"},
      {"a desktop record given text", "studio.plan.install", R"("x")", std::string(kFixed)},
  };
  for (const auto& c : cases) {
    // Every case shares one expectation line, so the name is what tells a reader which case
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.method, c.params), c.failure);
  }
}

TEST(StudioParams, DefaultsAndOptionalNullsReadAsTheRecordSays) {
  auto uninstall =
      decode_params(Params::uninstall, *json::parse(std::string(R"({"id":")") + std::string(kUuid) + "\"}"));
  ASSERT_TRUE(uninstall);
  // A member that was left out reads as false. std::get throws when the variant holds another
  // record, so this line also checks which type the decoder chose.
  EXPECT_FALSE(std::get<protocol::StudioUninstallParams>(*uninstall).keep_data);
  auto settings =
      decode_params(Params::settings_set, *json::parse(std::string(R"({"id":")") + std::string(kUuid) +
                                                       R"(","values":{"a":null}})"));
  ASSERT_TRUE(settings);
  const auto& set = std::get<protocol::StudioSettingsSet>(*settings);
  // A null inside the object is an ordinary value and is kept, unlike a null given for values
  // itself, which would leave the optional empty.
  ASSERT_TRUE(set.values.has_value());
  EXPECT_EQ(json::to_string(*set.values), R"({"a":null})");
  EXPECT_FALSE(set.desktop.has_value());
  // The array form fills members by position: the id comes first and open second.
  auto page = decode_params(Params::page, *json::parse(std::string("[\"") + std::string(kUuid) + "\",true]"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(std::get<host_contract::StudioPage>(*page).open);
}

}  // namespace
}  // namespace kovra::runtime::studios
