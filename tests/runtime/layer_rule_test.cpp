// The runtime's layers hold by construction: a target sees only the headers of its DEPS, so an
// include that reaches up does not compile. Two ways around that remain, and these checks close
// them: a DEPS entry that names a later layer (CMake accepts a cycle of static libraries), and an
// include by a relative path that walks out of the including file's folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kRuntime = fs::path(KOVRA_SOURCE_DIR) / "runtime";

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The layers in the order runtime/CMakeLists.txt adds them, lowest first.
std::vector<std::string> layers() {
  const std::string text = text_of(kRuntime / "CMakeLists.txt");
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(foreach\(layer ([a-z_ ]+)\))"))) return {};
  std::vector<std::string> out;
  std::istringstream words(match[1].str());
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

TEST(LayerRule, EachTargetDependsOnEarlierLayersOnly) {
  const auto order = layers();
  ASSERT_GE(order.size(), 9u);
  const std::regex target(R"(kovra_runtime_([a-z_]+))");
  std::vector<std::string> findings;
  for (std::size_t at = 0; at < order.size(); ++at) {
    const std::string text = text_of(kRuntime / order[at] / "CMakeLists.txt");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), target); it != std::sregex_iterator(); ++it) {
      const std::string named = (*it)[1].str();
      if (named == order[at]) continue;
      const auto found = std::find(order.begin(), order.end(), named);
      if (found == order.end() || static_cast<std::size_t>(found - order.begin()) > at) {
        findings.push_back(order[at] + " depends on " + named);
      }
    }
  }
  EXPECT_EQ(findings, std::vector<std::string>{});
}

TEST(LayerRule, NoIncludeWalksOutOfItsFolder) {
  std::vector<std::string> findings;
  const std::regex upward(R"(#\s*include\s*"\.\./)");
  for (const auto& entry : fs::recursive_directory_iterator(kRuntime)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    if (std::regex_search(text_of(entry.path()), upward)) findings.push_back(entry.path().string());
  }
  EXPECT_EQ(findings, std::vector<std::string>{});
}

}  // namespace
