// Publishing a draft: the version a publish installs and how it is written into the draft, the
// page size a preview asks for, and the hand-over of the app's preview answers.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/drafts/draft_preview.hpp"
#include "kovra/runtime/drafts/draft_tools.hpp"
#include "kovra/runtime/drafts/publish_version.hpp"
#include "kovra/runtime/studios/preview_waiters.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untranslated, so the comparisons below are byte for byte. A file
// that can't be opened reads as an empty string.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A draft version higher than the installed one is kept as written, suffix included. Otherwise the
// installed patch number goes up by one, so 1.2.0 over 1.2.3 gives 1.2.4.
TEST(PublishVersion, NextVersionOverTheInstalledOne) {
  struct Case {
    std::string draft;
    std::optional<std::string> installed;
    std::string expected;  // the version, or the failure's message
  };
  // A draft that is no version at all also falls back to the installed patch plus one, and leading
  // zeros are dropped: 007 is read as 7 and gives 8. The installed version must have exactly three
  // numeric parts. The last two rows differ in where they fail: the twenty nines do not fit in 64
  // bits and are refused as malformed, while 18446744073709551615 fits but cannot be raised by
  // one.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", "1.2.4"},
      {"1.3.0", "1.2.3", "1.3.0"},
      {"1.2.0", "1.2.3", "1.2.4"},
      {"1.2.3-beta", "1.2.3", "1.2.4"},
      {"2.0.0-rc.1", "1.9.9", "2.0.0-rc.1"},
      {"0.0.1-x", std::nullopt, "0.0.1-x"},
      {"draft", "1.0.0", "1.0.1"},
      {"1.0.0", "1.2.007", "1.2.8"},
      {"1.0.0+build.5", "0.9.0", "1.0.0+build.5"},
      {"1.0.0", "1.2", "Phiên bản đang cài 1.2 không có dạng a.b.c."},
      {"1.0.0", "1.0", "Phiên bản đang cài 1.0 không có dạng a.b.c."},
      {"1.0.0", "1.2.3.4", "Phiên bản đang cài 1.2.3.4 không có dạng a.b.c."},
      {"1.0.0", "1..3", "Phiên bản đang cài 1..3 không có dạng a.b.c."},
      {"1.0.0", "1.2.99999999999999999999", "Phiên bản đang cài 1.2.99999999999999999999 không có dạng a.b.c."},
      {"1.0.0", "1.2.18446744073709551615", "studio_version_exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft + " over " + c.installed.value_or("nothing"));
    const auto next = next_publish_version(c.draft, c.installed);
    // Success and failure share one expected column, so a failing row compares its error message.
    EXPECT_EQ(next ? *next : next.error().message, c.expected);
  }
}

TEST(PublishVersion, WrittenIntoTheDraftInPlace) {
  store::testing::TempDir dir;
  const fs::path manifest = dir.path() / "studio.json";
  // The temporary stream closes at the end of this statement, so the manifest is fully on disk
  // before the next call reads it.
  std::ofstream(manifest) << R"({"id":"local.studio-1","version":"1.0.0","name":{"vi":"Sổ"}})";
  ASSERT_TRUE(set_manifest_version(dir.path(), "1.0.1"));
  // The whole manifest is written again with two-space indentation and a final newline. Key order
  // stays, and the Vietnamese text is not escaped.
  EXPECT_EQ(read_all(manifest),
            "{\n  \"id\": \"local.studio-1\",\n  \"version\": \"1.0.1\",\n  \"name\": {\n    \"vi\": \"Sổ\"\n  }\n}\n");
  EXPECT_FALSE(fs::exists(dir.path() / "studio.json.partial"));

  // With no version key to replace, one is added after the existing keys.
  std::ofstream(manifest, std::ios::trunc) << R"({"id":"x"})";
  ASSERT_TRUE(set_manifest_version(dir.path(), "2.0.0"));
  EXPECT_EQ(read_all(manifest), "{\n  \"id\": \"x\",\n  \"version\": \"2.0.0\"\n}\n");

  // Valid JSON that is not an object is refused, and the file keeps its exact bytes.
  std::ofstream(manifest, std::ios::trunc) << R"(["not", "an object"])";
  const auto refused = set_manifest_version(dir.path(), "2.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "studio.json không phải một đối tượng.");
  EXPECT_EQ(read_all(manifest), R"(["not", "an object"])");
}

TEST(DraftPreview, PageSizeClampedOrDefaulted) {
  struct Case {
    json::Value arguments;
    std::uint64_t width;
    std::uint64_t height;
  };
  // Integers are clamped to 320-1600 by 240-1200, so 100 by 100 becomes 320 by 240. Anything else
  // takes the default of 1024 by 720: a missing value, a string, null, a negative number, or a
  // floating-point number, even 800.0. So a height of -1 gives 720, not the minimum 240.
  const std::vector<Case> cases = {
      {json::Object{}, 1024, 720},
      {json::Object{{"width", 100}, {"height", 100}}, 320, 240},
      {json::Object{{"width", 5000}, {"height", 5000}}, 1600, 1200},
      {json::Object{{"width", 800}, {"height", 600}}, 800, 600},
      {json::Object{{"width", 800.5}, {"height", -1}}, 1024, 720},
      {json::Object{{"width", "800"}, {"height", nullptr}}, 1024, 720},
      {json::Object{{"width", 800.0}}, 1024, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.arguments));
    const auto size = preview_size(c.arguments);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
  }
}

TEST(DraftPreview, AnAnswerReachesItsWaiterOnce) {
  studios::StudioService shared("/d", nullptr, std::make_shared<async::ManualClock>());
  auto waiter = studios::enter_preview_wait(shared, "n1");
  const json::Value answer = json::Object{{"nonce", "n1"}, {"ok", true}};
  // The reply is the same empty object whether or not a waiter was found, so only the waiter's own
  // answer shows a delivery.
  EXPECT_EQ(studios::resolve_preview(shared, "unknown", answer), json::Value(json::Object{}));
  EXPECT_FALSE(waiter->answer);
  EXPECT_EQ(studios::resolve_preview(shared, "n1", answer), json::Value(json::Object{}));
  ASSERT_TRUE(waiter->answer);
  EXPECT_EQ(*waiter->answer, answer);
  // A repeat finds nobody and leaves the first answer as it was.
  EXPECT_EQ(studios::resolve_preview(shared, "n1", json::Object{{"nonce", "n1"}, {"ok", false}}),
            json::Value(json::Object{}));
  EXPECT_EQ(*waiter->answer, answer);
  // A waiter that gave up is gone: a late answer changes nothing.
  auto late = studios::enter_preview_wait(shared, "n2");
  // Leaving drops the registration, while the handle held here can still be read to show that
  // nothing arrived.
  studios::leave_preview_wait(shared, "n2");
  studios::resolve_preview(shared, "n2", answer);
  EXPECT_FALSE(late->answer);
}

TEST(DraftTools, PublishApprovalNamesTheProjectAndTheInstalledVersion) {
  // With no installed version the argument becomes an empty string and the sentence speaks of a
  // first install.
  const auto first = publish_approval_request(PublishSubject{"Sổ", std::nullopt}, 7);
  // Comparing the serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(json::to_string(first),
            R"({"effect":"write","driver":"mcp","kind":"call","observation_id":"studio_publish",)"
            R"("target":"studio_publish","target_label":"Sổ","connection_name":"Kovra Studio","grant_revision":7,)"
            R"("fields":[{"key":"installed","title":"Phiên bản đang cài"}],"arguments":{"installed":""},)"
            R"("value":"Cài Sổ lần đầu."})");
  // The installed version appears both in the arguments and in the sentence, so the two must
  // agree.
  const auto next = publish_approval_request(PublishSubject{"Sổ", "1.2.3"}, 7);
  EXPECT_EQ(next.at("arguments"), json::Value(json::Object{{"installed", "1.2.3"}}));
  EXPECT_EQ(next.at("value"), json::Value("Phát hành Sổ thành phiên bản mới (đang cài 1.2.3)."));
}

}  // namespace
}  // namespace kovra::runtime::drafts
