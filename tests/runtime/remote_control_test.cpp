// The params of `remote.control` and the reading rules of its value, in process: which params
// decode, how the loose members read, and the form-encoded query the relay receives.

#include <gtest/gtest.h>

#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"

namespace kovra::runtime::remote_control {
namespace {

// A text that does not parse is recorded as a failed expectation, and a default value is returned
// so that the calling test runs on instead of reading an empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// What decoding makes of the params: the action and the value, or the failure's message.
std::string decoded(std::string_view params) {
  auto request = decode_params(parse(params));
  // The failure's message goes into the same string as a success would, so one table can hold
  // accepted and refused params side by side.
  if (!request) return "error " + request.error().message;
  return std::string(action_name(request->action)) + " " + json::to_string(request->value);
}

TEST(RemoteControlParams, DecodeObjectOrPairElseTheCommonFailure) {
  const std::string refused = "error " + std::string(rpc::kParamsInvalid);
  // An absent value and a null one both decode to an empty object. The array form needs exactly
  // two elements, so ["status"] is refused although {"action":"status"} passes. Action names are
  // matched with their case, and an unknown member refuses the whole request.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"action":"status"})", "status {}"},
      {R"({"action":"status","value":null})", "status {}"},
      {R"({"action":"overview.watch","value":{"a":1}})", "overview.watch {\"a\":1}"},
      {R"(["resource.get",{"id":"x"}])", "resource.get {\"id\":\"x\"}"},
      {R"(["draft.move",null])", "draft.move {}"},
      {R"({"action":"Status"})", refused},
      {R"({"action":"nope"})", refused},
      {R"({"action":7})", refused},
      {R"({"value":{}})", refused},
      {R"({"action":"status","extra":1})", refused},
      {R"({"action":"status","value":"x"})", refused},
      {R"({"action":"status","value":[]})", refused},
      {R"(["status"])", refused},
      {R"(["status",{},{}])", refused},
      {R"("status")", refused},
      {"null", refused},
  };
  for (const auto& [params, expected] : cases) EXPECT_EQ(decoded(params), expected) << params;
}

TEST(RemoteControlParams, MembersReadLoosely) {
  const json::Object value = parse(R"({"q":5,"t":"x","f":"true","g":true,"c":["a","b"],"s":"c1","n":null,)"
                                   R"("id":"0F0E0D0C-0B0A-4090-8070-605040302010","short":"0f0e","slash":)"
                                   R"("0f0e0d0c-0b0a-4090-8070-60504030201/"})")
                                 .as_object();
  // A member of the wrong type reads as if it were empty: the number 5 gives "", not "5".
  EXPECT_EQ(text_member(value, "q"), "");
  EXPECT_EQ(text_member(value, "t"), "x");
  // The string "true" is not converted; the flag needs a JSON true.
  EXPECT_FALSE(flag_member(value, "f"));
  EXPECT_TRUE(flag_member(value, "g"));
  EXPECT_FALSE(flag_member(value, "absent"));
  // A cursor comes back as compact JSON text, so a string keeps its quotes. Null and absent both
  // give no cursor.
  EXPECT_EQ(cursor_member(value, "c"), R"(["a","b"])");
  EXPECT_EQ(cursor_member(value, "s"), R"("c1")");
  EXPECT_FALSE(cursor_member(value, "n"));
  EXPECT_FALSE(cursor_member(value, "absent"));
  auto upper = identifier_member(value, "id");
  ASSERT_TRUE(upper);
  // The identifier is returned as it was written, upper case included.
  EXPECT_EQ(*upper, "0F0E0D0C-0B0A-4090-8070-605040302010");
  // "slash" has the full 36 characters with its last digit replaced, so a check of the length
  // alone would let it through.
  for (const char* name : {"short", "slash", "n", "absent", "q"}) {
    auto id = identifier_member(value, name);
    ASSERT_FALSE(id) << name;
    EXPECT_EQ(id.error().code, "remote_identifier_invalid") << name;
  }
}

TEST(RemoteControlParams, AttachmentNamesFollowPathComponents) {
  // Trailing slashes are dropped before the last component is taken. A component that is empty,
  // "." or ".." falls back to "file", and so does one that is not valid UTF-8, such as the lone
  // byte \xff.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/me/photo.jpg", "photo.jpg"}, {"photo.jpg", "photo.jpg"}, {"a/b/", "b"},   {"a/b//", "b"},
      {"a/..", "file"},                    {"a/.", "file"},            {"/", "file"},   {"", "file"},
      {"dir/\xff.bin", "file"},           {"dir/é.txt", "é.txt"},     {"..", "file"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(attachment_name(path), name) << path;
}

TEST(RemoteControlParams, QueryStringFormEncodesInOrder) {
  EXPECT_EQ(query_string({}), "");
  // An empty value keeps its "q=", and the pairs stay in the order given, not sorted by name.
  EXPECT_EQ(query_string({{"q", ""}, {"archived", "false"}}), "q=&archived=false");
  // The rules are those of form encoding: a space becomes "+", "*" stays and "~" becomes %7E. The
  // é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(query_string({{"q", "a b&c=d/é*-._~"}}), "q=a+b%26c%3Dd%2F%C3%A9*-._%7E");
  EXPECT_EQ(query_string({{"before", R"(["a","b"])"}}), "before=%5B%22a%22%2C%22b%22%5D");
}

TEST(RemoteControlParams, LocalHostAndDefaultPreferences) {
  EXPECT_TRUE(is_local_host(json::Value("local")));
  EXPECT_FALSE(is_local_host(json::Value("LOCAL")));
  EXPECT_FALSE(is_local_host(json::Value(nullptr)));
  // The default stands in only for a missing value; a stored one comes back unchanged, as the next
  // line shows.
  EXPECT_EQ(json::to_string(preferences_or_default(std::nullopt)), R"({"last_host":"local"})");
  EXPECT_EQ(json::to_string(preferences_or_default(parse(R"({"last_host":"x"})"))), R"({"last_host":"x"})");
}

}  // namespace
}  // namespace kovra::runtime::remote_control
