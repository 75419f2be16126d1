// The install registry's reads and views over a real state database, the plan view's members, and
// the Studio frame reached through the dispatcher.

#include <string>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/plan_view.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

// Checks what the install registry reads from rows written straight into the state database, and
// how those rows appear in the desktop view and in the plan view. The Registry fixture inserts
// rows with add and reads them through db(), which keeps the store locked until release(). The
// last test goes through the dispatcher instead, to see how refusals reach a caller. The two
// manifests below share one Studio id, which lets a plan made from one find an install made from
// the other.
constexpr std::string_view kBare =
    R"({"contract":1,"id":"com.example.notes","name":{"vi":"Ghi chú","en":"Notes"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["window","panel"],"default":"panel"}}})";

// Unlike kBare it declares a native core and two stores, the parts that change the core and stores
// members of both views.
constexpr std::string_view kNative =
    R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"native","entry":"core/{os}-{arch}/notes","protocol":"mcp-stdio"},"actions":"core",)"
    R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"},{"key":"files","kind":"folder"}]})";

struct Registry : ::testing::Test, runtime::testing::MethodFixture {
  // The icon is spliced in as an SQL expression, so a caller passes NULL, a quoted text or a blob
  // such as X'07'. The other arguments are put between single quotes as they are and must not
  // contain one. The version, digest and update time are the same for every row.
  void add(const std::string& id, const std::string& studio, std::string_view manifest, const std::string& icon,
           const std::string& source, const std::string& installed_at) {
    exec("INSERT INTO studio_installs VALUES('" + id + "','" + studio + "','1.0.0','d0','" + std::string(manifest) +
         "'," + icon + ",'" + source + "','" + installed_at + "','2026-01-02T00:00:00+00:00')");
  }
  // Holds the store from the first read until release().
  sqlite::Database& db() {
    if (!guard) guard.emplace(lock_for_test(*services->store));
    return guard->connection();
  }
  // Dropping the guard unlocks the store; the next db() locks it again. Tests that add rows after
  // reading call this first.
  void release() { guard.reset(); }
  std::optional<store::Store::Locked> guard;
};

TEST_F(Registry, TheDesktopViewShowsWhatTheRowAndManifestHoldAndNullsWhatTheyLack) {
  add("i1", "com.example.notes", kBare, "NULL", "not json", "2026-01-01T00:00:00+00:00");
  auto install = get_install(db(), "i1");
  ASSERT_TRUE(install) << install.error().message;
  ASSERT_TRUE(install->has_value());
  // The source column holds text that is not JSON, and the view falls back to the kind "file".
  // Name keys come out sorted, en before vi, although the manifest has them the other way round,
  // and the surface's entry file is left out of the view.
  EXPECT_EQ(json::to_string((*install)->to_json()),
            R"({"id":"i1","studio_id":"com.example.notes","version":"1.0.0","digest":"d0",)"
            R"("name":{"en":"Notes","vi":"Ghi chú"},"description":null,"icon":null,)"
            R"("surfaces":{"main":{"modes":["window","panel"],"default":"panel"}},"core":false,"stores":[],)"
            R"("source":{"kind":"file"},"installed_at":"2026-01-01T00:00:00+00:00",)"
            R"("updated_at":"2026-01-02T00:00:00+00:00"})");
  auto by_studio = find_install_by_studio_id(db(), "com.example.notes");
  ASSERT_TRUE(by_studio && by_studio->has_value());
  EXPECT_EQ((*by_studio)->id, "i1");
  // An unknown id is a successful read of nothing: the result holds a value, and the optional
  // inside it is empty. Callers have to test both levels.
  auto none = get_install(db(), "i2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(Registry, ListsNewestFirstAndAnUnreadableRowFailsItsReads) {
  add("b", "s.b", kNative, "'data:image/png;base64,AA=='", R"({"kind":"draft","project_id":"p"})",
      "2026-01-01T00:00:00+00:00");
  add("a", "s.a", kBare, "NULL", R"({"kind":"file"})", "2026-01-01T00:00:00+00:00");
  add("c", "s.c", kBare, "NULL", R"({"kind":"file"})", "2026-03-01T00:00:00+00:00");
  auto listed = list_installs(db());
  ASSERT_TRUE(listed) << listed.error().message;
  std::string order;
  for (const auto& install : *listed) order += install.id;
  // The newest, c, leads. Rows a and b share an installation time, and a comes first although it
  // was added second, so ties do not follow insertion order.
  EXPECT_EQ(order, "cab");
  // The last row is b, the one with the native manifest. Its view reduces the core to true and
  // leaves the migrations path out of the stores.
  const auto native = listed->back().to_json();
  EXPECT_EQ(native.at("core"), json::Value(true));
  EXPECT_EQ(json::to_string(native.at("stores")),
            R"([{"key":"notes","kind":"sqlite"},{"key":"files","kind":"folder"}])");
  EXPECT_EQ(json::to_string(native.at("source")), R"({"kind":"draft","project_id":"p"})");
  EXPECT_EQ(native.at("icon"), json::Value("data:image/png;base64,AA=="));
  release();

  add("d", "s.d", R"({"contract":1})", "NULL", "{}", "2026-01-01T00:00:00+00:00");
  add("e", "s.e", kBare, "X'07'", "{}", "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(get_install(db(), "d"));  // a manifest that no longer reads
  EXPECT_FALSE(get_install(db(), "e"));  // an icon that is not text (a blob keeps its type under TEXT affinity)
  // Rows a, b and c still read, but one bad row fails the whole list instead of being left out of
  // it.
  EXPECT_FALSE(list_installs(db()));
}

TEST_F(Registry, ThePlanViewNamesTheInstallItWouldReplace) {
  auto manifest = studio_contract::StudioManifest::from_json_text(kNative);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // No row has been added yet, so installed is null. Here core is the kind as text, not the
  // boolean of the desktop view, and a manifest without permissions gives empty lists.
  auto fresh = plan_view(db(), "p1", *manifest, "d1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::to_string(*fresh),
            R"({"plan":"p1","studio":{"id":"com.example.notes","name":{"en":"Notes"},"description":null,)"
            R"("version":"1.0.0"},"digest":"d1","core":"native","permissions":{"folders":[],"connections":[]},)"
            R"("installed":null})");
  release();
  // The same version installed: the plan still says what it replaces.
  add("i1", "com.example.notes", kBare, "NULL", R"({"kind":"github","repository":"o/r"})",
      "2026-01-01T00:00:00+00:00");
  // The install is found by Studio id alone: the row has the same version as the manifest, and its
  // digest d0 differs from the plan's d1.
  auto replacing = plan_view(db(), "p2", *manifest, "d1");
  ASSERT_TRUE(replacing);
  EXPECT_EQ(json::to_string(replacing->at("installed")),
            R"({"id":"i1","version":"1.0.0","source":{"kind":"github","repository":"o/r"}})");
}

TEST_F(Registry, TheFrameRefusesAnUnknownNameAndAHostRecordWithTheDecodersMessage) {
  auto studios = subsystems->studios;
  // A name of no row never reaches the Studio service.
  EXPECT_EQ(call("studio.List", json::Object{}), "feature_unavailable: feature_unavailable");
  EXPECT_EQ(call("studio.package.inspect", json::Object{{"path", 7}}),
            "json: invalid type: integer `7`, expected a string at $.path");
  EXPECT_EQ(call("studio.package.inspect", json::Object{}), "json: missing field `path` at $");
  // None of the refused calls may leave the Studio root folder behind.
  EXPECT_FALSE(std::filesystem::exists(studios->root));
}

}  // namespace
}  // namespace kovra::runtime::studios
