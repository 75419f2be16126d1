// Uninstalling and exporting installed Studios over stdio against the real program: packages made
// by `--pack-studio` and installed with `studio.package.install`; an uninstall that keeps the data
// moves it with the settings into `.kept/<studio id>/`, one that does not removes everything; an
// export answers the kept release, or a repack only when it has the installed digest.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// These tests start the real program twice over: once to pack a small Studio, then as a runtime on
// a fresh data folder that is driven by wire calls. Each test installs the package, carries the id
// that the install answered through its later calls, and checks both the replies and the files
// under the studios folder. The manifest is chosen so that stored values stand out: the tests set
// size 10, which fits the minimum 8 and step 2 but is not the default 12, and panel mode where the
// default is window.
constexpr std::string_view kKeepManifest =
    R"({"contract":1,"id":"com.example.keep","name":{"en":"Keep"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel","window"],"default":"window"}},)"
    R"("settings":[{"type":"number","key":"size","title":{"vi":"Cỡ"},"default":12,"minimum":8,"maximum":32,)"
    R"("step":2}]})";

// The path is returned even when packing fails, because the check on the exit status does not stop
// the test; the failure then shows up again when the caller installs the file.
fs::path pack_keep(const fs::path& scratch) {
  ts::write_folder(scratch / "keep", ts::minimal_studio(std::string(kKeepManifest)));
  const fs::path file = scratch / "keep.qxstudio";
  const auto packed =
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "keep").string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

// The mask drops the file type bits, so a regular file with mode 0100600 gives 0600. A path that
// cannot be read gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class StudioUninstallE2E : public ::testing::Test {
 protected:
  // A failed install gives an empty id, since a fatal assertion cannot be used in a function that
  // returns a value. Callers must stop on an empty id: joined to studios() it would name the whole
  // studios folder, not one Studio's.
  std::string install(ProjectWire& wire, const fs::path& file) {
    const auto installed = wire.call("studio.package.install", json::Object{{"path", file.string()}});
    EXPECT_TRUE(installed.ok()) << json::to_string(installed.reply);
    return installed.ok() ? std::string(installed.result().at("studio").at("id").as_string()) : std::string();
  }
  fs::path studios() const { return data.path() / "studios"; }
  // The fixture is built anew for each test, so no installed or kept Studio carries over from one
  // to the next.
  TempDir data;
  TempDir scratch;
};

TEST_F(StudioUninstallE2E, KeepingDataMovesItAsideWithTheSettingsAndTheRowGoes) {
  const fs::path file = pack_keep(scratch.path());
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::string id = install(wire, file);
  ASSERT_FALSE(id.empty());
  // What a core leaves in its data folder, and a setting the person chose.
  ts::write_folder(studios() / id / "data", {{"notes.txt", "mine"}});
  ASSERT_TRUE(wire.call("studio.settings.set", json::Object{{"id", id}, {"values", json::Object{{"size", 10}}},
                                                           {"desktop", json::Object{{"mode", "panel"}}}})
                  .ok());

  // A null keep_data is neither yes nor no. It must be refused before anything is removed, not
  // read as a missing field, which counts as false in the next test.
  const auto refused = wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", nullptr}});
  EXPECT_EQ(refused.code(), "INVALID_REQUEST");
  EXPECT_EQ(refused.message(), "Thông tin gửi tới runtime chưa hợp lệ.");
  EXPECT_TRUE(fs::exists(studios() / id / "data" / "notes.txt"));

  const auto removed = wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", true}});
  ASSERT_TRUE(removed.ok()) << json::to_string(removed.reply);
  EXPECT_EQ(json::to_string(removed.result()), R"({"removed":true,"kept_data":true})");
  // This check is fatal because the lines below index the first event.
  ASSERT_EQ(removed.events.size(), 1u);
  EXPECT_EQ(removed.events[0].at("kind"), json::Value("studio.changed"));
  EXPECT_EQ(json::to_string(removed.events[0].at("data")), R"({"id":")" + id + R"(","removed":true})");

  // The kept folder is named by the manifest's id, while the installed folder is named by the id
  // that the install answered.
  const fs::path kept = studios() / ".kept" / "com.example.keep";
  EXPECT_EQ(ts::read_bytes(kept / "data" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(kept / "backups"));  // it had none
  // The comparison is on exact text: the 10 sent as an integer is stored as 10.0, and the order of
  // the keys matters.
  EXPECT_EQ(ts::read_bytes(kept / "settings.json"), R"({"studio":{"size":10.0},"desktop":{"mode":"panel"}})");
  EXPECT_EQ(mode_of(kept / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(kept), 0700u);
  EXPECT_FALSE(fs::exists(studios() / id));
  EXPECT_EQ(json::to_string(wire.call("studio.list", json::Object{}).result().at("items")), "[]");
  // A second uninstall finds no Studio, and the check after it shows that the failed call left the
  // kept data in place.
  EXPECT_EQ(wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", true}}).message(),
            "studio_not_installed");
  EXPECT_EQ(ts::read_bytes(kept / "data" / "notes.txt"), "mine");

  // Installing the Studio again brings the data and the settings back.
  const std::string again = install(wire, file);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(ts::read_bytes(studios() / again / "data" / "notes.txt"), "mine");
  // The kept folder is gone once its contents are restored, so the data is moved back and no
  // second copy stays behind.
  EXPECT_FALSE(fs::exists(kept));
  const auto got = wire.call("studio.settings.get", json::Object{{"id", again}});
  ASSERT_TRUE(got.ok()) << json::to_string(got.reply);
  // A value of 10.0 proves the setting was restored; a fresh install would have the default of 12.
  EXPECT_EQ(json::to_string(got.result().at("values")), R"({"size":10.0})");
  EXPECT_EQ(json::to_string(got.result().at("desktop")), R"({"mode":"panel"})");
}

TEST_F(StudioUninstallE2E, WithoutKeepingEverythingGoesAndAKeptFolderIsLeftAlone) {
  const fs::path file = pack_keep(scratch.path());
  // Data kept by an earlier uninstall of another Studio stays whatever this uninstall does.
  ts::write_folder(studios() / ".kept" / "com.example.other" / "data", {{"old.txt", "old"}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::string id = install(wire, file);
  ASSERT_FALSE(id.empty());
  ts::write_folder(studios() / id / "data", {{"notes.txt", "mine"}});
  ASSERT_TRUE(wire.call("studio.settings.set", json::Object{{"id", id}, {"values", json::Object{{"size", 10}}}}).ok());
  // Here keep_data is left out, and the reply shows that this means false.
  const auto removed = wire.call("studio.uninstall", json::Object{{"id", id}});
  ASSERT_TRUE(removed.ok()) << json::to_string(removed.reply);
  EXPECT_EQ(json::to_string(removed.result()), R"({"removed":true,"kept_data":false})");
  EXPECT_FALSE(fs::exists(studios() / id));
  // The .kept folder itself exists because of the other Studio, so the check is for this Studio's
  // own entry.
  EXPECT_FALSE(fs::exists(studios() / ".kept" / "com.example.keep"));
  EXPECT_EQ(ts::read_bytes(studios() / ".kept" / "com.example.other" / "data" / "old.txt"), "old");
  EXPECT_EQ(wire.call("studio.settings.get", json::Object{{"id", id}}).message(), "studio_not_installed");
}

// The order of the steps matters, as each builds on the damage done before: first the release is
// present, then it is removed, then the unpacked package is altered as well.
TEST_F(StudioUninstallE2E, AnExportIsTheKeptReleaseOrARepackWithTheInstalledDigest) {
  const fs::path file = pack_keep(scratch.path());
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const std::string id = install(wire, file);
  ASSERT_FALSE(id.empty());
  const auto listed = wire.call("studio.list", json::Object{});
  // The digest names both the release file and the unpacked package's folder, so the test can find
  // each on disk. Item 0 is the Studio just installed, the only one in this data folder.
  const std::string digest(listed.result().at("items").at(0).at("digest").as_string());
  const fs::path release = studios() / id / "releases" / (digest + ".qxstudio");

  auto exported = wire.call("studio.package.export", json::Object{{"id", id}});
  ASSERT_TRUE(exported.ok()) << json::to_string(exported.reply);
  EXPECT_EQ(json::to_string(exported.result()),
            R"({"path":")" + release.string() + R"(","name":"com.example.keep-1.0.0.qxstudio"})");

  // Without the release, the unpacked package is packed again into staging.
  fs::remove(release);
  exported = wire.call("studio.package.export", json::Object{{"id", id}});
  ASSERT_TRUE(exported.ok()) << json::to_string(exported.reply);
  const fs::path repacked(std::string(exported.result().at("path").as_string()));
  EXPECT_EQ(repacked.parent_path(), studios() / ".staging");
  EXPECT_TRUE(repacked.filename().string().starts_with("export-"));
  const auto inspected = wire.call("studio.package.inspect", json::Object{{"path", repacked.string()}});
  ASSERT_TRUE(inspected.ok()) << json::to_string(inspected.reply);
  // Equal digests show that packing the unpacked folder again gives the same package identity as
  // the one installed.
  EXPECT_EQ(inspected.result().at("digest"), json::Value(digest));

  // A package folder changed on disk does not pass for the installed package.
  ts::write_folder(studios() / id / "packages" / digest, {{"index.html", "changed"}});
  // The release is still missing here, so the export has to rely on the altered folder, whose
  // digest no longer matches.
  EXPECT_EQ(wire.call("studio.package.export", json::Object{{"id", id}}).message(), "studio_package_damaged");
  EXPECT_EQ(wire.call("studio.package.export", json::Object{{"id", "7d4b5a80-3c44-4d4b-9a6c-0a4f1e1b2c3d"}}).message(),
            "studio_not_installed");
}

}  // namespace
}  // namespace kovra::e2e
