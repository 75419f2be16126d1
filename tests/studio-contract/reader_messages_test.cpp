// What the two readers say about a manifest that does not read: the same message from a value and
// from text, the text reader adding where it stopped.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_fixtures.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

using fixtures::parsed;

// A minimal manifest whose `surfaces` is followed by `extra` (members text, without braces).
std::string manifest_with(std::string_view extra) {
  // The text is left open, without its last brace, so that `extra` can still be added as further
  // top-level members. The required members are already present, so a row built on this fails
  // because of what it adds.
  std::string text =
      R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}})";
  // The comma is written only when something follows it; a trailing comma would make the text
  // invalid JSON and hide the fault a row is about.
  if (!extra.empty()) {
    text += ',';
    text += extra;
  }
  text += '}';
  return text;
}

// One member without a comma, so that it can be joined to others. The connection rows put it
// before their `actions` and `connections` members.
const std::string kWorker = R"("core":{"kind":"worker","entry":"c.js","protocol":"mcp-stdio"})";

// Wraps one connection in a manifest that also has a core and actions, so the connection is the
// part under test. The argument is pasted in as JSON text: a string such as "weather" must bring
// its own quotes.
std::string with_connection(std::string_view connection) {
  return manifest_with(kWorker + R"(,"actions":"core","connections":[)" + std::string(connection) + "]");
}

// Wraps the given JSON text as the content of the `settings` array. Nothing else is added, since
// the setting rows need no core.
std::string with_setting(std::string_view setting) {
  return manifest_with(R"("settings":[)" + std::string(setting) + "]");
}

struct ReaderMessageRow {
  std::string text;
  std::string message;  // the value reader's; the text reader adds " at line L column C"
};

// Each row is read twice, as a parsed value and as text. The rows must therefore be well-formed
// JSON, because the value reader starts from a parse that has to succeed; broken text belongs in
// the tests further down.
TEST(StudioManifestReaders, RefuseWithTheSameMessageFromAValueAndFromText) {
  // The list names the members in declaration order, which is also the order in which missing ones
  // are reported. It is part of the expected message, so adding or moving a manifest member
  // changes this text and the copies in the text failure rows.
  const std::string all_members =
      "one of `contract`, `id`, `name`, `description`, `version`, `icon`, `surfaces`, `core`, `actions`, "
      "`stores`, `skills`, `locales`, `settings`, `permissions`, `connections`";
  // A fault inside a member is reported before missing members are looked for: `{"contract":1.0}`
  // also lacks an id, yet the message is about the number. Among missing members the first
  // declared wins, so a connection without `key` and `hosts` is told about `key`. Numbers keep
  // their written form, so 5.0 is no integer, and 4294967296 is one above the largest u32. The tag
  // of a setting or connection may come last, and the lists of expected fields leave it out.
  // `inject` takes an object with exactly one member, so none and two fail alike.
  const std::vector<ReaderMessageRow> rows = {
      // The value as a whole.
      {"[]", "invalid type: sequence, expected struct Manifest"},
      {R"("studio")", R"(invalid type: string "studio", expected struct Manifest)"},
      {"null", "invalid type: null, expected struct Manifest"},
      {"7", "invalid type: integer `7`, expected struct Manifest"},
      // Membership and the required members, in declaration order; an unknown member comes first.
      {manifest_with(R"("Name":{"en":"x"})"), "unknown field `Name`, expected " + all_members},
      {manifest_with(R"("$schema":"x")"), "unknown field `$schema`, expected " + all_members},
      {R"({"contract":1,"name":{"en":"N"},"version":"1.0.0"})", "missing field `id`"},
      {R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0"})", "missing field `surfaces`"},
      {R"({"contract":1,"author":"me"})", "unknown field `author`, expected " + all_members},
      // Nulls: absent for optional records and texts, a fault for lists and records with defaults.
      {manifest_with(R"("stores":null)"), "invalid type: null, expected a sequence"},
      {manifest_with(R"("permissions":null)"), "invalid type: null, expected struct Permissions"},
      {manifest_with(R"("skills":null)"), "invalid type: null, expected a sequence"},
      // Integer literals only for the contract.
      {R"({"contract":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"contract":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"contract":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"contract":"1"})", R"(invalid type: string "1", expected u32)"},
      // Surfaces.
      {R"({"surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"},"side":{}}})",
       "unknown field `side`, expected `main`"},
      {R"({"surfaces":{"main":{"entry":"i.html","modes":["Panel"],"default":"panel"}}})",
       "unknown variant `Panel`, expected one of `panel`, `window`, `detached`"},
      {R"({"surfaces":{"main":{"entry":"i.html","mode":"panel"}}})",
       "unknown field `mode`, expected one of `entry`, `modes`, `default`"},
      {R"({"surfaces":{"main":{"entry":"i.html","modes":["panel"]}}})", "missing field `default`"},
      {R"({"surfaces":{"main":[]}})", "invalid type: sequence, expected struct Surface"},
      // Permissions.
      {manifest_with(R"("permissions":{"network":true})"), "unknown field `network`, expected `folders`"},
      {manifest_with(R"("permissions":{"folders":null})"), "invalid type: null, expected a sequence"},
      {manifest_with(R"("permissions":{"folders":[{"key":"a","purpose":{"en":"p"},"access":"write"}]})"),
       "unknown variant `write`, expected `read` or `read_write`"},
      {manifest_with(R"("permissions":{"folders":[{"key":"a","access":"read"}]})"), "missing field `purpose`"},
      {manifest_with(R"("permissions":{"folders":[{"key":"a","purpose":{"en":"p"},"access":"read","why":1}]})"),
       "unknown field `why`, expected one of `key`, `purpose`, `access`"},
      {manifest_with(R"("permissions":{"folders":["a"]})"), R"(invalid type: string "a", expected struct FolderDecl)"},
      // Stores.
      {manifest_with(R"("stores":[{"key":"a","kind":"sqlite","path":"x"}])"),
       "unknown field `path`, expected one of `key`, `kind`, `migrations`"},
      {manifest_with(R"("stores":[{"key":"a","kind":"SQLite"}])"),
       "unknown variant `SQLite`, expected `sqlite` or `folder`"},
      {manifest_with(R"("stores":[{"kind":"sqlite"}])"), "missing field `key`"},
      {manifest_with(R"("stores":[[]])"), "invalid type: sequence, expected struct StoreDecl"},
      // Core and actions.
      {manifest_with(R"("core":{"kind":"worker","entry":"c.js"})"), "missing field `protocol`"},
      {manifest_with(R"("core":{"protocol":"mcp-stdio"})"), "missing field `kind`"},
      {manifest_with(R"("core":{"kind":"worker","entry":"c.js","protocol":"mcp"})"),
       "unknown variant `mcp`, expected `mcp-stdio`"},
      {manifest_with(R"("core":{"kind":"Native","entry":"c.js","protocol":"mcp-stdio"})"),
       "unknown variant `Native`, expected `native` or `worker`"},
      {manifest_with(R"("core":{"kind":"worker","entry":"c.js","protocol":"mcp-stdio","args":[]})"),
       "unknown field `args`, expected one of `kind`, `entry`, `source`, `protocol`"},
      {manifest_with(R"("actions":"page")"), "unknown variant `page`, expected `core`"},
      {manifest_with(R"("core":"c.js")"), R"(invalid type: string "c.js", expected struct Core)"},
      // Settings.
      {with_setting(R"({"key":"a","title":{"en":"A"},"default":true})"), "missing field `type`"},
      {with_setting(R"({"type":"switch","key":"a"})"),
       "unknown variant `switch`, expected one of `boolean`, `number`, `text`, `choice`"},
      {with_setting(R"({"type":7})"), "invalid type: integer `7`, expected variant identifier"},
      {with_setting(R"("dark")"), R"(invalid type: string "dark", expected internally tagged enum SettingDecl)"},
      {with_setting(R"({"key":"a","title":{"en":"A"},"default":"x","max_length":5,"unit":"mm","type":"text"})"),
       "unknown field `unit`, expected one of `key`, `title`, `description`, `default`, `max_length`"},
      {with_setting(R"({"type":"text","key":"a","title":{"en":"A"},"default":"x","max_length":5.0})"),
       "invalid type: floating point `5.0`, expected u32"},
      {with_setting(R"({"type":"number","key":"a","title":{"en":"A"},"default":1,"minimum":0})"),
       "missing field `maximum`"},
      {with_setting(R"({"type":"number","key":"a","title":{"en":"A"},"default":"1","minimum":0,"maximum":2})"),
       R"(invalid type: string "1", expected f64)"},
      {with_setting(R"({"type":"choice","key":"a","title":{"en":"A"},"default":"x",)"
                    R"("options":[{"value":"x","title":{"en":"X"},"label":"x"}]})"),
       "unknown field `label`, expected `value` or `title`"},
      // Connections.
      {with_connection(R"("weather")"),
       R"(invalid type: string "weather", expected internally tagged enum ConnectionDecl)"},
      {with_connection(R"({"kind":5})"), "invalid type: integer `5`, expected variant identifier"},
      {with_connection(R"({"kind":"API_KEY"})"), "unknown variant `API_KEY`, expected `api_key` or `oauth2`"},
      {with_connection(R"({"key":"w"})"), "missing field `kind`"},
      {with_connection(R"({"key":"w","title":{"en":"W"},"hosts":["a.example"],"kind":"api_key"})"),
       "missing field `inject`"},
      {with_connection(R"({"kind":"api_key","title":{"en":"W"},"inject":{"query":{"name":"k"}}})"),
       "missing field `key`"},
      {with_connection(R"({"kind":"api_key","key":"w","title":{"en":"W"}})"), "missing field `hosts`"},
      {with_connection(R"({"kind":"oauth2","inject":{"query":{"name":"k"}}})"),
       "unknown field `inject`, expected one of `key`, `title`, `description`, `hosts`, `client`, `client_id`, "
       "`authorization_url`, `token_url`, `scopes`, `authorization_params`"},
      {with_connection(R"({"kind":"api_key","scopes":[]})"),
       "unknown field `scopes`, expected one of `key`, `title`, `description`, `hosts`, `inject`"},
      {with_connection(R"({"kind":"oauth2","scopes":null})"), "invalid type: null, expected a sequence"},
      {with_connection(R"({"kind":"oauth2","authorization_params":null})"), "invalid type: null, expected a map"},
      {with_connection(R"({"kind":"oauth2","authorization_params":{"a":1}})"),
       "invalid type: integer `1`, expected a string"},
      {with_connection(R"({"kind":"oauth2","client":"team"})"), "unknown variant `team`, expected `public` or `user`"},
      // Where an API key goes.
      {with_connection(R"({"kind":"api_key","inject":{}})"), "invalid value: map, expected map with a single key"},
      {with_connection(R"({"kind":"api_key","inject":{"header":{"name":"a"},"query":{"name":"b"}}})"),
       "invalid value: map, expected map with a single key"},
      {with_connection(R"({"kind":"api_key","inject":"header"})"),
       "invalid type: unit variant, expected struct variant"},
      {with_connection(R"({"kind":"api_key","inject":"cookie"})"),
       "unknown variant `cookie`, expected `header` or `query`"},
      {with_connection(R"({"kind":"api_key","inject":5})"), "invalid type: integer `5`, expected string or map"},
      {with_connection(R"({"kind":"api_key","inject":{"Header":{"name":"a"}}})"),
       "unknown variant `Header`, expected `header` or `query`"},
      {with_connection(R"({"kind":"api_key","inject":{"header":{"name":"a","value":"b"}}})"),
       "unknown field `value`, expected `name` or `prefix`"},
      {with_connection(R"({"kind":"api_key","inject":{"query":{"name":"a","prefix":"b"}}})"),
       "unknown field `prefix`, expected `name`"},
      {with_connection(R"({"kind":"api_key","inject":{"header":{"prefix":"b"}}})"), "missing field `name`"},
      {with_connection(R"({"kind":"api_key","inject":{"header":[]}})"),
       "invalid type: sequence, expected struct variant Inject::Header"},
  };
  for (const auto& row : rows) {
    // Adds the row's text to any failure below, including the assertions that print nothing of
    // their own.
    SCOPED_TRACE(row.text);
    auto from_value = StudioManifest::from_value(parsed(row.text));
    // Reading the error of a successful result would be wrong, so the test stops here if the
    // manifest was accepted.
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().message, row.message);
    auto from_text = StudioManifest::from_json_text(row.text);
    ASSERT_FALSE(from_text);
    // The text reader must repeat the value reader's message unchanged and then give the place.
    // The line is 1 because no row holds a line break; the column is left open here and pinned in
    // the test of text failures.
    EXPECT_TRUE(from_text.error().message.starts_with(row.message + " at line 1 column "))
        << from_text.error().message;
  }
}

// The counterpart of the null rows above: there null is refused for lists and for records with
// defaults, here it is accepted for members that may be absent.
TEST(StudioManifestReaders, NullReadsAsAbsentForOptionalMembersOnly) {
  // Each text is complete apart from its nulls, so a refusal can only come from a null. The oauth2
  // connection leaves out `scopes` and `authorization_params` altogether, because these may be
  // absent but not null. The nulls sit between other members as well as at the end, as with
  // `source` before `protocol`.
  const std::vector<std::string> accepted = {
      manifest_with(R"("icon":null,"core":null,"actions":null,"description":null)"),
      manifest_with(R"("stores":[{"key":"a","kind":"sqlite","migrations":null}])"),
      manifest_with(R"("core":{"kind":"worker","entry":"c.js","source":null,"protocol":"mcp-stdio"})"),
      with_setting(R"({"type":"number","key":"a","title":{"en":"A"},"description":null,"default":1,)"
                   R"("minimum":0,"maximum":2,"step":null,"unit":null})"),
      with_connection(R"({"kind":"api_key","key":"w","title":{"en":"W"},"hosts":["a.example"],)"
                      R"("inject":{"header":{"name":"X","prefix":null}}})"),
      with_connection(R"({"kind":"oauth2","key":"w","title":{"en":"W"},"hosts":["a.example"],"client":"user",)"
                      R"("client_id":null,"authorization_url":"https://a.example","token_url":"https://a.example"})"),
  };
  for (const auto& text : accepted) {
    // Both readers get the same text, so a null rule changed in one of them alone shows up here.
    // Acceptance is all that is compared, not the manifests they return.
    EXPECT_TRUE(StudioManifest::from_value(parsed(text))) << text;
    EXPECT_TRUE(StudioManifest::from_json_text(text)) << text;
  }
}

TEST(StudioManifestReaders, TextFailuresNameTheLineAndColumnWhereReadingStopped) {
  // Here `message` holds the whole sentence, place included. Columns count from 1 and name the
  // last byte read: in `{"contract":1,"bogus":2}` the name `"bogus"` fills columns 15 to 21, so an
  // unknown field is placed at 21, its closing quote. A wrong value is placed at its own end, as
  // with 1.0 in columns 13 to 15. Surplus text is placed at its first character that is not a
  // space, and is reported even though `{}` also lacks its required members. In the escaped row
  // the name ends at column 19, and the message shows it unescaped.
  const std::vector<ReaderMessageRow> rows = {
      {"[1]", "invalid type: sequence, expected struct Manifest at line 1 column 3"},
      {R"({"contract":1,"bogus":2})",
       "unknown field `bogus`, expected one of `contract`, `id`, `name`, "
       "`description`, `version`, `icon`, `surfaces`, `core`, `actions`, `stores`, "
       "`skills`, `locales`, `settings`, `permissions`, `connections` at line 1 column 21"},
      {R"({"contract":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {R"({"contract":1,"contract":1})", "duplicate field `contract` at line 1 column 24"},
      {"{\n}", "missing field `contract` at line 2 column 1"},
      {"{\n  \"contract\": 1,\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 9"},
      {R"({"stores":[{"key":"a","kind":"x"}]})",
       "unknown variant `x`, expected `sqlite` or `folder` at line 1 column 32"},
      // The walk back to the failure steps over escaped quotes in names and strings.
      {R"({"id":"a\"}","x\"y":1})",
       "unknown field `x\"y`, expected one of `contract`, `id`, `name`, "
       "`description`, `version`, `icon`, `surfaces`, `core`, `actions`, `stores`, "
       "`skills`, `locales`, `settings`, `permissions`, `connections` at line 1 column 19"},
      {R"({"connections":[{"kind":"api_key","kind":"oauth2"}]})", "duplicate field `kind` at line 1 column 40"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
  };
  for (const auto& row : rows) {
    auto m = StudioManifest::from_json_text(row.text);
    ASSERT_FALSE(m) << row.text;
    // Exact equality, unlike the prefix check above, so a column that is off by one fails.
    EXPECT_EQ(m.error().message, row.message) << row.text;
  }
}

// Every one-byte deletion from a manifest that uses every record: the text reader either reads it
// as the value reader does or says where it stopped, and never reads past the text.
TEST(StudioManifestReaders, DamagedTextEitherReadsAsTheValueDoesOrNamesAPlace) {
  // An owned copy, because the loop cuts it with substr and joins the pieces, for which
  // std::string has the operators.
  const std::string full(fixtures::kFullManifest);
  // regex_match needs the whole message to fit, and `.` does not match a line break, so the
  // message must be a single line that ends with its place.
  const std::regex placed(".* at line [0-9]+ column [0-9]+$");
  for (std::size_t i = 0; i < full.size(); ++i) {
    // Drops byte i: from `abc` with i = 1 comes `ac`. For the last byte the second substr starts
    // at size(), which is allowed and gives an empty string. A deletion may also split a
    // multi-byte character, leaving invalid UTF-8 if the text holds one.
    const std::string damaged = full.substr(0, i) + full.substr(i + 1);
    auto from_text = StudioManifest::from_json_text(damaged);
    // The plain JSON parser decides whether the damaged text is still JSON, independently of the
    // manifest reader.
    auto value = json::parse(damaged);
    if (!from_text) {
      EXPECT_TRUE(std::regex_match(from_text.error().message, placed)) << damaged << "\n" << from_text.error().message;
      // Still JSON but refused as a manifest, for example after a letter is lost from a member's
      // name. The value reader must then refuse it too, or the two would disagree about what a
      // manifest is. If the text no longer parses, there is no value to compare.
      if (value) {
        EXPECT_FALSE(StudioManifest::from_value(*value)) << damaged;
      }
      continue;
    }
    // The text reader accepted the text, so it must also be plain JSON. This has to be an
    // assertion, since the next statement dereferences the value.
    ASSERT_TRUE(value) << damaged;
    auto from_value = StudioManifest::from_value(*value);
    ASSERT_TRUE(from_value) << damaged;
    // Some deletions do no harm, such as a letter lost inside a title. Both readers must then
    // return the same changed manifest, not merely both succeed.
    EXPECT_EQ(*from_value, *from_text);
  }
}

}  // namespace
}  // namespace kovra::studio_contract
