// The installed-file check: the record must still be the installed one and the named file must
// still have its listed digest; nothing else of the folder matters.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/reading.hpp"
#include "package_fixture.hpp"

namespace kovra::studio_package {
namespace {

namespace ts = test_support;
using testing::outcome;

using Installed = testing::ScratchTest;

TEST_F(Installed, FileCheck) {
  auto files = ts::minimal_studio();
  files.emplace("core/core.js", "export {}\n");
  files.emplace("other.txt", "other");
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
    std::string relative = "core/core.js";
    std::string expected;
  };
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, "core/core.js", "ok"},
      {"another file changed", [](const fs::path& f) { std::ofstream(f / "other.txt") << "changed"; }, "core/core.js",
       "ok"},
      {"record gained a newline", [](const fs::path& f) { std::ofstream(f / "integrity.json", std::ios::app) << "\n"; },
       "core/core.js", "studio_package_damaged"},
      {"record gone", [](const fs::path& f) { fs::remove(f / "integrity.json"); }, "core/core.js",
       "studio_package_damaged: No such file or directory (os error 2)"},
      {"same size, other bytes", [](const fs::path& f) { std::ofstream(f / "core/core.js") << "export {};"; },
       "core/core.js", "studio_package_damaged"},
      {"file deleted", [](const fs::path& f) { fs::remove(f / "core/core.js"); }, "core/core.js",
       "studio_package_damaged: No such file or directory (os error 2)"},
      {"leading slash", [](const fs::path&) {}, "/core/core.js", "studio_package_damaged"},
      {"backslashes", [](const fs::path&) {}, "core\\core.js", "studio_package_damaged"},
      {"not listed", [](const fs::path&) {}, "core/missing.js", "studio_package_damaged"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path package = root() / ("p" + std::to_string(n) + ".qxstudio");
    const fs::path folder = root() / ("installed" + std::to_string(n++));
    ts::write_archive(package, ts::package_entries(files));
    const auto unpacked = unpack_package(package, folder);
    ASSERT_TRUE(unpacked) << error_text(unpacked.error());
    c.damage(folder);
    EXPECT_EQ(outcome(verify_installed_file(folder, unpacked->digest, c.relative)), c.expected) << c.name;
  }
}

TEST_F(Installed, RecordMustBeTheInstalledOne) {
  const fs::path package = root() / "p.qxstudio";
  ts::write_archive(package, ts::package_entries(ts::minimal_studio()));
  const auto unpacked = unpack_package(package, root() / "installed");
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(outcome(verify_installed_file(root() / "installed", std::string(64, '0'), "index.html")),
            "studio_package_damaged");
  EXPECT_EQ(verify_installed_file(root() / "installed", unpacked->digest, "index.html").has_value(), true);
}

}  // namespace
}  // namespace kovra::studio_package
