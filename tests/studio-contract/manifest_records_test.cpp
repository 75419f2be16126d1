// The manifest and its records: written in the one compact form and read back equal, from a value
// and from text alike.

#include <string>

#include <gtest/gtest.h>

#include "contract_fixtures.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

using fixtures::kFullManifest;
using fixtures::kMinimalManifest;
using fixtures::parsed;

// Gives the compact text that the tests compare byte for byte.
std::string written(const StudioManifest& m) {
  std::string out;
  m.write_json(out);
  return out;
}

TEST(StudioManifestRecord, FullManifestRoundTripsThroughBothReaders) {
  auto from_text = StudioManifest::from_json_text(kFullManifest);
  ASSERT_TRUE(from_text) << from_text.error().message;
  auto from_value = StudioManifest::from_value(parsed(kFullManifest));
  ASSERT_TRUE(from_value) << from_value.error().message;
  // Compares the records from the two readers directly, so a member that only one of them drops is
  // found before any text is written.
  EXPECT_EQ(*from_text, *from_value);

  // The fixture is already in the writer's form, so reading and writing must give back the same
  // bytes. A lost member, a changed order or a number written in another way, such as 0 for 0.0,
  // shows here.
  EXPECT_EQ(written(*from_text), kFullManifest);
  auto again = StudioManifest::from_json_text(written(*from_text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *from_text);

  const auto& m = *from_text;
  EXPECT_EQ(m.settings.size(), 4u);
  EXPECT_EQ(m.connections.size(), 3u);
  // The settings keep the order of the text: dark, size, greeting, sort. Index 1 is therefore the
  // number setting, and std::get throws if another kind stands there.
  const auto& size = std::get<SettingDecl::Number>(m.settings[1].value);
  // Exact comparison of doubles holds here because the 0.3 in the text and the literal must both
  // become the same nearest double; no arithmetic comes between.
  EXPECT_EQ(size.default_value, 0.3);
  EXPECT_EQ(size.step, 0.1);
  EXPECT_EQ(m.surfaces.main.default_mode, SurfaceMode::window);
  // The value form of a declaration holds what its text form holds.
  for (const auto& setting : m.settings) {
    std::string text;
    setting.write_json(text);
    EXPECT_EQ(setting.to_value(), parsed(text)) << text;
  }
}

TEST(StudioManifestRecord, MinimalManifestTakesTheDefaultsAndWritesOnlyItsFiveMembers) {
  auto m = StudioManifest::from_json_text(kMinimalManifest);
  ASSERT_TRUE(m) << m.error().message;
  // One check covers five optional members, so a failure does not say which of them was set.
  EXPECT_FALSE(m->description || m->icon || m->core || m->actions);
  EXPECT_TRUE(m->stores.empty() && m->skills.empty() && m->locales.empty() && m->settings.empty() &&
              m->connections.empty() && m->permissions.empty());
  // "vi" was given first; the map writes tags in byte order.
  EXPECT_EQ(written(*m),
            R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi":"Ghi chú"},"version":"1.0.0",)"
            R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})");
}

TEST(StudioManifestRecord, AbsentEmptyAndNullMembersAreNotWrittenBack) {
  // Members come out of order, and so do those of "main". A null, an empty list and a permissions
  // object whose only list is empty must all be read as absent, so the written text holds just the
  // five required members in declaration order.
  const std::string text =
      R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0","icon":null,"core":null,"actions":null,)"
      R"("description":null,"stores":[],"permissions":{"folders":[]},"connections":[],)"
      R"("surfaces":{"main":{"default":"panel","modes":["panel"],"entry":"i.html"}}})";
  auto m = StudioManifest::from_json_text(text);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(written(*m),
            R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)"
            R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}}})");
}

TEST(StudioManifestRecord, SubRecordsWriteTheirMembersInDeclarationOrder) {
  struct SubRecordRow {
    std::string in;
    std::string out;
  };
  // The first row has an explicit null, which disappears. The second keeps its migrations although
  // the store is a folder: the reader and the writer do not tie that member to the kind.
  const SubRecordRow stores[] = {
      {R"({"kind":"sqlite","migrations":null,"key":"notes"})", R"({"key":"notes","kind":"sqlite"})"},
      {R"({"migrations":"db/up","kind":"folder","key":"f"})", R"({"key":"f","kind":"folder","migrations":"db/up"})"},
  };
  for (const auto& row : stores) {
    auto s = StudioStore::from_json_text(row.in);
    ASSERT_TRUE(s) << row.in;
    std::string out;
    s->write_json(out);
    EXPECT_EQ(out, row.out);
  }
  auto core =
      StudioCore::from_json_text(R"({"protocol":"mcp-stdio","source":null,"entry":"core/core.js","kind":"worker"})");
  ASSERT_TRUE(core);
  std::string out;
  core->write_json(out);
  EXPECT_EQ(out, R"({"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"})");

  auto folder = StudioFolder::from_json_text(R"({"access":"read","purpose":{"vi":"x","en":"y"},"key":"k"})");
  ASSERT_TRUE(folder);
  // The same string serves the checks below, so it is emptied before each write to keep one
  // record's text out of the next comparison.
  out.clear();
  folder->write_json(out);
  EXPECT_EQ(out, R"({"key":"k","purpose":{"en":"y","vi":"x"},"access":"read"})");

  out.clear();
  // Written alone, empty permissions give an empty object. It is the manifest that leaves the
  // whole member out when it is empty.
  StudioPermissions{}.write_json(out);
  EXPECT_EQ(out, "{}");

  // The "type" that selects the kind of setting comes fifth, after the default and the maximum, so
  // the reader cannot rely on meeting it first.
  auto setting = SettingDecl::from_json_text(
      R"({"key":"n","default":2,"maximum":5,"title":{"en":"N"},"type":"number","minimum":1})");
  ASSERT_TRUE(setting) << setting.error().message;
  out.clear();
  setting->write_json(out);
  // The whole numbers 2, 1 and 5 are written as 2.0, 1.0 and 5.0, so a text with whole numbers
  // does not come back byte for byte. The absent step and unit are left out.
  EXPECT_EQ(out, R"({"type":"number","key":"n","title":{"en":"N"},"default":2.0,"minimum":1.0,"maximum":5.0})");
  // The value form must give the same text, which also fixes the order of its members.
  EXPECT_EQ(json::to_string(setting->to_value()), out);

  // Empty scopes and parameters, a null client id and description read as absent and are left out.
  auto oauth = ConnectionDecl::from_json_text(
      R"({"key":"d","title":{"en":"D"},"description":null,"hosts":["a.example"],"client":"user","client_id":null,)"
      R"("authorization_url":"https://a.example/auth","token_url":"https://a.example/token","scopes":[],)"
      R"("authorization_params":{},"kind":"oauth2"})");
  ASSERT_TRUE(oauth) << oauth.error().message;
  out.clear();
  oauth->write_json(out);
  EXPECT_EQ(out,
            R"({"kind":"oauth2","key":"d","title":{"en":"D"},"hosts":["a.example"],"client":"user",)"
            R"("authorization_url":"https://a.example/auth","token_url":"https://a.example/token"})");

  auto inject = Inject::from_json_text(R"({"header":{"prefix":"","name":"X-Key"}})");
  ASSERT_TRUE(inject);
  out.clear();
  inject->write_json(out);
  // An empty prefix is a value and is written, unlike the empty scopes and parameters of the
  // connection above.
  EXPECT_EQ(out, R"({"header":{"name":"X-Key","prefix":""}})");
}

TEST(StudioManifestRecord, MapsKeepTheLaterEntryOfARepeatedName) {
  const std::string text =
      R"({"contract":1,"id":"a.b","name":{"en":"First","en":"Second"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}}})";
  auto m = StudioManifest::from_json_text(text);
  ASSERT_TRUE(m) << m.error().message;
  // The name is a map from tag to text, so a repeated tag replaces the earlier text instead of
  // failing as a repeated member of the record does in the next test.
  EXPECT_EQ(m->name.at("en"), "Second");
  auto v = StudioManifest::from_value(parsed(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name.at("en"), "Second");
}

TEST(StudioManifestRecord, AStructMemberGivenTwiceFailsInTextAndTheLaterWinsAsAValue) {
  const std::string text =
      R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0","version":"2.0.0",)"
      R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}}})";
  auto m = StudioManifest::from_json_text(text);
  ASSERT_FALSE(m);
  // The position is part of the message. Column 70 is the closing quote of the second "version":
  // the text up to the first version's comma takes 61 characters, and the repeated name with its
  // quotes takes 9 more.
  EXPECT_EQ(m.error().message, "duplicate field `version` at line 1 column 70");
  auto v = StudioManifest::from_value(parsed(text));
  // Read through a JSON value, the same text is accepted and the later version counts, so only the
  // text reader reports a repeated member.
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->version, "2.0.0");
}

}  // namespace
}  // namespace kovra::studio_contract
