// Installing Studio packages over stdio against the real program: packages made by
// `--pack-studio` go in with `studio.package.install` or through an inspection's plan, land as a
// package folder named by their digest and a kept release, and are announced once; the same
// package again changes nothing, a plan installs once, and `studio.package.resolve` tells where the
// installed pages lie.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/base/sha256.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

std::string demo_studio_json(const std::string& version, const std::string& extra = "") {
  return R"({"contract":1,"id":"com.example.demo","name":{"en":"Demo","vi":"Thử"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel","window"],"default":"window"}},)"
         R"("locales":["vi","en"])" + extra + "}";
}

struct DemoPackage {
  fs::path file;
  std::string digest;
};

DemoPackage pack_demo(const fs::path& scratch, const std::string& name, const std::string& manifest,
                      const ts::StudioFiles& extra = {}) {
  const fs::path folder = scratch / name;
  auto files = ts::minimal_studio(manifest);
  files.insert(extra.begin(), extra.end());
  ts::write_folder(folder, files);
  const fs::path file = scratch / (name + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return DemoPackage{file, std::string(json::parse(packed.out).value().at("digest").as_string())};
}

json::Object install_params(const fs::path& file) { return json::Object{{"path", file.string()}}; }

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
  return count;
}

// The Studio skills the skill registry lists, by id.
std::vector<std::string> studio_skill_ids(ProjectWire& wire) {
  const auto list = wire.call("skill.list", json::Object{});
  std::vector<std::string> ids;
  if (!list.ok()) return ids;
  for (const auto& item : list.result().at("items").as_array()) {
    std::string id(item.at("descriptor").at("id").as_string());
    if (id.starts_with("studio-")) ids.push_back(std::move(id));
  }
  return ids;
}

std::string studio_skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: Helps.\n---\nSteps.\n"; }

class StudioInstallE2E : public ::testing::Test {
 protected:
  fs::path studios() const { return data.path() / "studios"; }
  TempDir data;
  TempDir scratch;
};

TEST_F(StudioInstallE2E, APackageInstallsOnceAndIsAnnouncedOnce) {
  const DemoPackage demo = pack_demo(scratch.path(), "demo", demo_studio_json("1.0.0"));
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto installed = wire.call("studio.package.install", install_params(demo.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const auto& studio = installed.result().at("studio");
  const std::string id(studio.at("id").as_string());
  EXPECT_EQ(installed.result().at("changed"), json::Value(true));
  EXPECT_EQ(studio.at("studio_id"), json::Value("com.example.demo"));
  EXPECT_EQ(studio.at("version"), json::Value("1.0.0"));
  EXPECT_EQ(studio.at("digest"), json::Value(demo.digest));
  EXPECT_EQ(json::to_string(studio.at("source")), R"({"kind":"file"})");
  EXPECT_EQ(studio.at("installed_at"), studio.at("updated_at"));
  EXPECT_TRUE(std::string(studio.at("installed_at").as_string()).ends_with("+00:00"));
  ASSERT_EQ(installed.events.size(), 1u);
  EXPECT_EQ(installed.events[0].at("kind"), json::Value("studio.changed"));
  EXPECT_EQ(json::to_string(installed.events[0].at("data")), R"({"id":")" + id + R"(","installed":true})");

  // The package folder is named by the digest of the integrity record it holds, and the package
  // file itself is kept as a release; nothing is left in staging.
  const fs::path install = studios() / id;
  EXPECT_EQ(sha256_hex(ts::read_bytes(install / "packages" / demo.digest / "integrity.json")), demo.digest);
  EXPECT_EQ(ts::read_bytes(install / "packages" / demo.digest / "index.html"),
            ts::minimal_studio(demo_studio_json("1.0.0")).at("index.html"));
  EXPECT_EQ(ts::read_bytes(install / "releases" / (demo.digest + ".qxstudio")), ts::read_bytes(demo.file));
  struct stat info {};
  ASSERT_EQ(::stat((install / "releases").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);

  const auto again = wire.call("studio.package.install", install_params(demo.file));
  ASSERT_TRUE(again.ok()) << json::to_string(again.reply);
  EXPECT_EQ(again.result().at("changed"), json::Value(false));
  EXPECT_EQ(again.result().at("studio"), studio);
  EXPECT_TRUE(again.events.empty());

  const auto resolved = wire.call("studio.package.resolve", json::Object{{"id", id}});
  ASSERT_TRUE(resolved.ok()) << json::to_string(resolved.reply);
  EXPECT_EQ(json::to_string(resolved.result()),
            R"({"id":")" + id + R"(","studio_id":"com.example.demo","version":"1.0.0","digest":")" + demo.digest +
                R"(","root":")" + (install / "packages" / demo.digest).string() + R"(","data":")" +
                (install / "data").string() +
                R"(","entry":"index.html","name":{"en":"Demo","vi":"Thử"},"languages":["en","vi"],)"
                R"("modes":["panel","window"],"default":"window"})");
  EXPECT_EQ(wire.call("studio.package.resolve", json::Object{{"id", "7d4b5a80-3c44-4d4b-9a6c-0a4f1e1b2c3d"}}).code(),
            "studio_not_installed");

  // A refused package installs nothing and leaves no staging folder.
  const fs::path broken = scratch.path() / "broken.qxstudio";
  std::ofstream(broken, std::ios::binary) << "not a zip";
  const auto refused = wire.call("studio.package.install", install_params(broken));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.message().empty());
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
  EXPECT_EQ(wire.call("studio.package.install", install_params(scratch.path() / "missing.qxstudio")).message(),
            "Không đọc được gói Studio.");
}

TEST_F(StudioInstallE2E, APlanInstallsOnceAndANewVersionReplacesTheInstalledOne) {
  const DemoPackage first = pack_demo(scratch.path(), "v1", demo_studio_json("1.0.0"));
  const DemoPackage second = pack_demo(scratch.path(), "v2", demo_studio_json("1.1.0"));
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto inspected = wire.call("studio.package.inspect", install_params(first.file));
  ASSERT_TRUE(inspected.ok()) << json::to_string(inspected.reply);
  EXPECT_TRUE(inspected.result().at("installed").is_null());
  const json::Object plan{{"plan", inspected.result().at("plan")}};
  const auto installed = wire.call("studio.plan.install", plan);
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  EXPECT_EQ(installed.result().at("changed"), json::Value(true));
  ASSERT_EQ(installed.events.size(), 1u);
  const auto& studio = installed.result().at("studio");
  const std::string id(studio.at("id").as_string());
  EXPECT_EQ(wire.call("studio.plan.install", plan).code(), "studio_plan_expired");
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);

  // A plan for the next version names the install it would replace, and keeps its id.
  const auto next = wire.call("studio.package.inspect", install_params(second.file));
  ASSERT_TRUE(next.ok()) << json::to_string(next.reply);
  EXPECT_EQ(next.result().at("installed").at("id"), json::Value(id));
  const auto upgraded = wire.call("studio.plan.install", json::Object{{"plan", next.result().at("plan")}});
  ASSERT_TRUE(upgraded.ok()) << json::to_string(upgraded.reply);
  const auto& now = upgraded.result().at("studio");
  EXPECT_EQ(upgraded.result().at("changed"), json::Value(true));
  EXPECT_EQ(now.at("id"), json::Value(id));
  EXPECT_EQ(now.at("version"), json::Value("1.1.0"));
  EXPECT_EQ(now.at("installed_at"), studio.at("installed_at"));
  ASSERT_EQ(upgraded.events.size(), 1u);
  EXPECT_EQ(json::to_string(upgraded.events[0].at("data")), R"({"id":")" + id + R"(","installed":true})");

  // The replaced version's package folder goes; both package files stay as releases.
  const fs::path install = studios() / id;
  EXPECT_FALSE(fs::exists(install / "packages" / first.digest));
  EXPECT_TRUE(fs::is_regular_file(install / "packages" / second.digest / "integrity.json"));
  EXPECT_EQ(ts::read_bytes(install / "releases" / (first.digest + ".qxstudio")), ts::read_bytes(first.file));
  EXPECT_EQ(ts::read_bytes(install / "releases" / (second.digest + ".qxstudio")), ts::read_bytes(second.file));

  // The installed digest with its package folder gone is a replacement again, under the same id.
  fs::remove_all(install / "packages" / second.digest);
  const auto repaired = wire.call("studio.package.install", install_params(second.file));
  ASSERT_TRUE(repaired.ok()) << json::to_string(repaired.reply);
  EXPECT_EQ(repaired.result().at("changed"), json::Value(true));
  EXPECT_EQ(repaired.result().at("studio").at("id"), json::Value(id));
  EXPECT_TRUE(fs::is_regular_file(install / "packages" / second.digest / "integrity.json"));
}

TEST_F(StudioInstallE2E, TheSkillsOfAStudioFollowItsInstalledVersion) {
  const DemoPackage first = pack_demo(scratch.path(), "s1", demo_studio_json("1.0.0", R"(,"skills":["skills/tidy","skills/sort"])"),
                                      {{"skills/tidy/SKILL.md", studio_skill_md("tidy")}, {"skills/sort/SKILL.md", studio_skill_md("sort")}});
  const DemoPackage second = pack_demo(scratch.path(), "s2", demo_studio_json("1.1.0", R"(,"skills":["skills/tidy"])"),
                                       {{"skills/tidy/SKILL.md", studio_skill_md("tidy")}});
  const DemoPackage misnamed = pack_demo(scratch.path(), "s3", demo_studio_json("1.2.0", R"(,"skills":["skills/tidy"])"),
                                         {{"skills/tidy/SKILL.md", studio_skill_md("other")}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto installed = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string source = "studio-" + std::string(installed.result().at("studio").at("id").as_string());
  EXPECT_EQ(studio_skill_ids(wire), (std::vector<std::string>{source + ":sort", source + ":tidy"}));

  // A version that drops a skill takes it out of the registry.
  ASSERT_TRUE(wire.call("studio.package.install", install_params(second.file)).ok());
  EXPECT_EQ(studio_skill_ids(wire), std::vector<std::string>{source + ":tidy"});

  // A skill that does not read fails the install before anything changes.
  const auto refused = wire.call("studio.package.install", install_params(misnamed.file));
  EXPECT_EQ(refused.message(), "Skill skills/tidy: `name` trong SKILL.md phải là tidy, trùng tên thư mục.")
      << json::to_string(refused.reply);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(studio_skill_ids(wire), std::vector<std::string>{source + ":tidy"});
  const auto resolved = wire.call("studio.package.resolve", json::Object{{"id", installed.result().at("studio").at("id")}});
  EXPECT_EQ(resolved.result().at("version"), json::Value("1.1.0"));
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
}

}  // namespace
}  // namespace kovra::e2e
