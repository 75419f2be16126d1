// A Studio's settings row, the Studio environment and the call metadata over a real state
// database, with installs written as rows; the methods reached through the dispatcher.

#include <string>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/studios/call_meta.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

// Panel only, one number and one choice.
constexpr std::string_view kSized =
    R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes","vi-VN":"Ghi chú"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("settings":[{"type":"number","key":"size","title":{"vi":"Cỡ"},"default":12,"minimum":8,"maximum":32,"step":2},)"
    R"({"type":"choice","key":"theme","title":{"vi":"Màu"},"default":"light",)"
    R"("options":[{"value":"light","title":{"en":"Light"}},{"value":"dark","title":{"en":"Dark"}}]}]})";

constexpr std::string_view kPlain =
    R"({"contract":1,"id":"com.example.plain","name":{"en":"Plain"},"version":"1.0.0","locales":["en-US","vi"],)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel","window"],"default":"panel"}}})";

struct StudioSettings : ::testing::Test, runtime::testing::MethodFixture {
  StudioSettings() {
    add("i1", "com.example.notes", kSized);
    add("i2", "com.example.plain", kPlain);
  }
  void add(const std::string& id, const std::string& studio, std::string_view manifest) {
    exec("INSERT INTO studio_installs VALUES('" + id + "','" + studio + "','1.0.0','d0','" + std::string(manifest) +
         "',NULL,'{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  }
  std::vector<std::string> settings_row(const std::string& id) {
    return rows("SELECT studio||' '||desktop FROM studio_settings WHERE install='" + id + "'");
  }
  std::vector<std::string> events() {
    return rows("SELECT payload FROM runtime_events WHERE kind='studio.settings.changed' ORDER BY sequence");
  }
  json::Object meta(const std::string& id) {
    return runtime.block_on(core_call_meta(services::store_jobs(*services), id, "user", std::nullopt));
  }
};

TEST_F(StudioSettings, AChangeIsSavedWholeOrNotAtAllAndAnnouncedWithTheEffectiveValues) {
  struct Case {
    std::string params;
    std::string reply;
  };
  const std::vector<Case> refused = {
      {R"({"id":"i1","values":{"size":9}})", "Cỡ phải theo bước 2."},
      {R"({"id":"i1","values":{"size":10,"x":1}})", "Studio không có tùy chọn x."},
      {R"({"id":"i1","desktop":{"mode":"window"}})", "studio_surface_mode_unavailable"},
      // The value is judged first, and a good value does not land beside a refused mode.
      {R"({"id":"i1","values":{"size":9},"desktop":{"mode":"window"}})", "Cỡ phải theo bước 2."},
      {R"({"id":"i1","values":{"size":10},"desktop":{"mode":"window"}})", "studio_surface_mode_unavailable"},
      {R"({"id":"i9","values":{}})", "studio_not_installed"},
      {R"({"id":"i1","desktop":{"theme":"dark"}})", "Thông tin gửi tới runtime chưa hợp lệ."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.params);
    const std::string reply = call("studio.settings.set", json::parse(c.params).value());
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
  }
  EXPECT_TRUE(settings_row("i1").empty());
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(call("studio.settings.set",
                 json::parse(R"({"id":"i1","values":{"size":10},"desktop":{"mode":"panel","context":false}})").value()),
            R"({"values":{"size":10.0,"theme":"light"},"desktop":{"mode":"panel","context":false}})");
  EXPECT_EQ(settings_row("i1"), std::vector<std::string>{R"({"size":10.0} {"mode":"panel","context":false})"});
  // A desktop change replaces the record whole; the values stay as stored.
  EXPECT_EQ(call("studio.settings.set", json::parse(R"({"id":"i1","desktop":{"context":true,"mode":null}})").value()),
            R"({"values":{"size":10.0,"theme":"light"},"desktop":{"context":true}})");
  // Only the id: written back unchanged, and still announced.
  EXPECT_EQ(call("studio.settings.set", json::parse(R"({"id":"i1"})").value()),
            R"({"values":{"size":10.0,"theme":"light"},"desktop":{"context":true}})");
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"({"id":"i1","values":{"size":10.0,"theme":"light"},"desktop":{"mode":"panel","context":false},)"
                R"("caller":"user"})",
                R"({"id":"i1","values":{"size":10.0,"theme":"light"},"desktop":{"context":true},"caller":"user"})",
                R"({"id":"i1","values":{"size":10.0,"theme":"light"},"desktop":{"context":true},"caller":"user"})"}));
}

TEST_F(StudioSettings, UnreadableStoredTextsReadAsNothingStored) {
  exec("INSERT INTO studio_settings VALUES('i1','{not json','{\"mode\":\"sideways\"}','x')");
  EXPECT_EQ(call("studio.settings.get", json::Object{{"id", "i1"}})
                    .find(R"("values":{"size":12.0,"theme":"light"},"desktop":{})") != std::string::npos,
            true);
  // The next change writes only what it sets.
  EXPECT_EQ(call("studio.settings.set", json::parse(R"({"id":"i1","values":{"theme":"dark"}})").value()),
            R"({"values":{"size":12.0,"theme":"dark"},"desktop":{}})");
  EXPECT_EQ(settings_row("i1"), std::vector<std::string>{R"({"theme":"dark"} {})"});
  // A reading of the desktop form that repeats a member fails.
  EXPECT_FALSE(studios::desktop_from_text(R"({"mode":"panel","mode":"window"})"));
}

TEST_F(StudioSettings, TheCallMetadataSpeaksTheStudiosLocaleAndCarriesItsEffectiveValues) {
  // Nothing stored: vi, matched by language to vi-VN's neighbour list, defaults as doubles.
  EXPECT_EQ(json::to_string(meta("i1")),
            R"({"kovra.studio/locale":"vi-VN","kovra.studio/settings":{"size":12.0,"theme":"light"},)"
            R"("kovra.studio/caller":"user"})");
  EXPECT_EQ(json::to_string(meta("i2")), R"({"kovra.studio/locale":"vi","kovra.studio/caller":"user"})");
  EXPECT_EQ(call("studio.environment.set", json::Object{{"locale", "en"}, {"theme", "dark"}}), R"({"saved":true})");
  EXPECT_EQ(rows("SELECT value FROM metadata WHERE key='studio_environment'"),
            std::vector<std::string>{R"({"locale":"en","theme":"dark"})"});
  EXPECT_EQ(meta("i2").at("kovra.studio/locale"), json::Value("en-US"));
  const auto run = runtime.block_on(core_call_meta(services::store_jobs(*services), "gone", "agent", "r1"));
  EXPECT_EQ(json::to_string(run), R"({"kovra.studio/caller":"agent","kovra.studio/run_id":"r1"})");
  // A stored environment outside the enums is the default again.
  exec(R"(UPDATE metadata SET value='{"locale":"en","theme":"blue"}' WHERE key='studio_environment')");
  EXPECT_EQ(meta("i2").at("kovra.studio/locale"), json::Value("vi"));
}

}  // namespace
}  // namespace kovra::runtime::studios

namespace kovra::runtime::studios {
namespace {

TEST_F(StudioSettings, TheListShowsEachInstallWithItsTrustFoldersDesktopAndDraft) {
  // i1 trusted for an older digest, i2 for its own; i2 has a draft in project p1.
  exec("INSERT INTO studio_trust VALUES('i1','old','x'),('i2','d0','x')");
  exec("INSERT INTO studio_drafts VALUES('p1','com.example.plain','x')");
  exec("INSERT INTO studio_settings VALUES('i2','{}','{\"mode\":\"window\"}','x')");
  exec("INSERT INTO metadata VALUES('studio_developer_mode','1')");
  const auto listed = json::parse(call("studio.list", json::Object{})).value();
  ASSERT_TRUE(listed.is_object()) << json::to_string(listed);
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  std::string tails;
  for (const auto& item : items) {
    const auto& o = item.as_object();
    // The 13 members of the desktop view, then the five of the list, in that order.
    ASSERT_EQ(o.size(), 18u);
    json::Object tail;
    for (auto it = o.begin() + 13; it != o.end(); ++it) tail[it->key()] = it->value();
    tails += std::string(o.at("id").as_string()) + json::to_string(tail) + "\n";
  }
  EXPECT_EQ(
      tails,
      "i1{\"settings\":true,\"trusted\":false,\"folders\":0,\"desktop\":{},\"draft\":null}\n"
      "i2{\"settings\":false,\"trusted\":true,\"folders\":0,\"desktop\":{\"mode\":\"window\"},\"draft\":\"p1\"}\n");
  EXPECT_EQ(listed.at("developer_mode"), json::Value(true));
}

}  // namespace
}  // namespace kovra::runtime::studios
