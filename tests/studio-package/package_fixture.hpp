#pragma once
// A scratch folder per test and the manifests the package tests start from.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kovra/studio_package/package_errors.hpp"
#include "support/studio_archives.hpp"

namespace kovra::studio_package {
namespace fs = std::filesystem;
}

namespace kovra::studio_package::testing {

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-studio-package-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The whole text of a result's error, or "ok".
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : error_text(result.error());
}

}  // namespace kovra::studio_package::testing
