// A Studio's settings over stdio against the real program: a refused change names the setting by
// its Vietnamese title and stores nothing, a saved one answers the effective values and is
// announced, the stored values stay within 16 KiB, and the desktop app's environment is kept.

#include <string>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "e2e/studio_rows.hpp"

namespace kovra::e2e {
namespace {

// The two ids are the primary handles of this test: rows are inserted under them and later calls
// pass them as `id`. Keeping the size limit on its own install leaves the values checked for the
// other one untouched.
constexpr std::string_view kSized = "3b6c1e9e-0d2f-4a51-9a43-1f6a7e2c9d10";
constexpr std::string_view kLong = "8a2d4f60-3c1b-4e7a-b5d9-0c6e1a2f3b47";

// `size` takes 8, 10, 12 and so on up to 32. Its default 12 and the theme's default `light` are
// what a read answers before anything is saved.
constexpr std::string_view kSizedManifest =
    R"({"contract":1,"id":"com.example.sized","name":{"en":"Sized"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("settings":[{"type":"number","key":"size","title":{"vi":"Cỡ","en":"Size"},"default":12,"minimum":8,)"
    R"("maximum":32,"step":2},)"
    R"({"type":"choice","key":"theme","title":{"vi":"Màu"},"default":"light",)"
    R"("options":[{"value":"light","title":{"en":"Light"}},{"value":"dark","title":{"en":"Dark"}}]}]})";

// `max_length` is 20000, above 16384, so a text that reaches the total limit has not yet met its
// own.
constexpr std::string_view kLongManifest =
    R"({"contract":1,"id":"com.example.long","name":{"en":"Long"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("settings":[{"type":"text","key":"t","title":{"vi":"Chữ"},"default":"","max_length":20000}]})";

// Takes the parsed value without checking for failure, so pass it only valid JSON literals.
json::Value object(std::string_view text) { return json::parse(text).value(); }

// The program runs twice on one data folder. The first run sits in its own scope so that it has
// ended before rows are written into its database; the second one starts with those installs
// present.
TEST(StudioSettingsE2E, ChangesAreCheckedSavedAnnouncedAndBoundedAndTheEnvironmentIsKept) {
  TempDir data;
  { ProjectWire first(data.path()); ASSERT_TRUE(first.initialised()); }
  // The helper's ASSERT macros return only from the helper, so after a failed insert this test
  // still goes on and the calls below fail too.
  add_studio_install(data.path(), kSized, "com.example.sized", kSizedManifest);
  add_studio_install(data.path(), kLong, "com.example.long", kLongManifest);
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::string sized(kSized);

  // 9 lies within 8 to 32 but between the steps 8 and 10, so the step rule is what refuses it.
  auto refused = wire.call("studio.settings.set", json::Object{{"id", sized}, {"values", object(R"({"size":9})")}});
  EXPECT_EQ(refused.code(), "RUNTIME_ERROR");
  EXPECT_EQ(refused.message(), "Cỡ phải theo bước 2.");
  // 10 is valid alone; the unknown key `x` refuses the whole change, and the read below still
  // answers 12, not 10.
  refused = wire.call("studio.settings.set", json::Object{{"id", sized}, {"values", object(R"({"size":10,"x":1})")}});
  EXPECT_EQ(refused.message(), "Studio không có tùy chọn x.");
  EXPECT_TRUE(refused.events.empty());
  // Nothing of the refused changes was stored.
  auto got = wire.call("studio.settings.get", json::Object{{"id", sized}});
  ASSERT_TRUE(got.ok()) << json::to_string(got.reply);
  EXPECT_EQ(json::to_string(got.result().at("values")), R"({"size":12.0,"theme":"light"})");

  auto saved = wire.call("studio.settings.set", json::Object{{"id", sized}, {"values", object(R"({"size":10})")}});
  ASSERT_TRUE(saved.ok()) << json::to_string(saved.reply);
  // Only `size` was sent; `theme` is filled in from its default. The comparison is on text, so key
  // order and the form `10.0` count.
  EXPECT_EQ(json::to_string(saved.result()), R"({"values":{"size":10.0,"theme":"light"},"desktop":{}})");
  ASSERT_EQ(saved.events.size(), 1u);
  EXPECT_EQ(saved.events[0].at("kind"), json::Value("studio.settings.changed"));
  EXPECT_EQ(json::to_string(saved.events[0].at("data")),
            R"({"id":")" + sized + R"(","values":{"size":10.0,"theme":"light"},"desktop":{},"caller":"user"})");

  // A separate read shows the value was kept, not just echoed by the reply.
  got = wire.call("studio.settings.get", json::Object{{"id", sized}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::to_string(got.result().at("values")), R"({"size":10.0,"theme":"light"})");
  EXPECT_EQ(json::to_string(got.result().at("folders")), "[]");
  EXPECT_EQ(json::to_string(got.result().at("connections")), "[]");
  EXPECT_EQ(got.result().at("settings").as_array().size(), 2u);
  EXPECT_EQ(json::to_string(got.result().at("desktop")), "{}");

  // {"t":"…"} is 8 bytes around the text.
  const std::string fits(16384 - 8, 'x');
  // 16376 characters plus 8 make exactly 16384 bytes, which is still accepted; one more character
  // makes 16385 and is refused.
  auto exact = wire.call("studio.settings.set",
                         json::Object{{"id", std::string(kLong)}, {"values", json::Object{{"t", fits}}}});
  EXPECT_TRUE(exact.ok()) << exact.message();
  auto over = wire.call("studio.settings.set",
                        json::Object{{"id", std::string(kLong)}, {"values", json::Object{{"t", fits + "x"}}}});
  EXPECT_EQ(over.message(), "Các tùy chọn của Studio vượt 16 KB.");
  EXPECT_TRUE(over.events.empty());

  EXPECT_EQ(wire.call("studio.settings.get", json::Object{{"id", "00000000-0000-4000-8000-000000000000"}}).message(),
            "studio_not_installed");
  auto environment = wire.call("studio.environment.set", json::Object{{"locale", "en"}, {"theme", "dark"}});
  ASSERT_TRUE(environment.ok()) << json::to_string(environment.reply);
  EXPECT_EQ(json::to_string(environment.result()), R"({"saved":true})");
  EXPECT_TRUE(environment.events.empty());
}

}  // namespace
}  // namespace kovra::e2e
