// Code, build files and scripts keep their lines within 120 columns (a column is a character, so
// a line of Vietnamese text is as wide as it reads). clang-format holds the C++ layout only where
// someone runs it, and nothing holds CMake or the scripts, so this walks the source tree and names
// every line past the width. A line of a raw string literal that spans lines is data, not code:
// its bytes are what a test compares or a program reads, so it is left as it is written. Seed
// corpora, build trees and installed node packages are none of the tree's own text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/layer_scan.hpp"

namespace kovra::test::line_width {
namespace {

namespace fs = std::filesystem;
using layers::scan;
using layers::text_of;
using layers::Token;

constexpr std::size_t kWidth = 120;

const fs::path kSource = fs::path(KOVRA_SOURCE_DIR);

constexpr std::array<std::string_view, 5> kCpp = {".cpp", ".hpp", ".h", ".c", ".def"};
constexpr std::array<std::string_view, 6> kScripts = {".cmake", ".py", ".sh", ".js", ".mjs", ".ts"};

bool is_cpp(const fs::path& file) {
  return std::find(kCpp.begin(), kCpp.end(), file.extension().string()) != kCpp.end();
}

// The scripts under scripts/ and .ci/ have no extension: the folder says what they are.
bool is_checked(const fs::path& relative) {
  const std::string first = relative.begin()->string();
  if (first == "scripts" || first == ".ci") return true;
  if (relative.filename() == "CMakeLists.txt" || is_cpp(relative)) return true;
  return std::find(kScripts.begin(), kScripts.end(), relative.extension().string()) != kScripts.end();
}

// Build trees (wherever a developer configured one), version control and editor caches, installed
// packages, Python's compiled caches and the fuzzers' seed inputs.
bool is_skipped_folder(const fs::path& folder, const fs::path& relative) {
  const std::string name = folder.filename().string();
  if (name.starts_with(".") && name != ".ci") return true;
  if (name == "node_modules" || name == "__pycache__") return true;
  if (relative == fs::path("build") || relative == fs::path("fuzz/seeds")) return true;
  return fs::exists(folder / "CMakeCache.txt");
}

std::vector<fs::path> checked_files() {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(kSource);
    if (it->is_directory()) {
      if (is_skipped_folder(it->path(), relative)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_checked(relative)) out.push_back(relative);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines (from 1) that hold the text of a raw string literal spanning more than one line.
std::set<int> raw_string_lines(std::string_view text) {
  std::set<int> out;
  const auto scanned = scan(text);
  for (const auto& token : scanned.tokens) {
    if (token.kind != Token::Kind::literal) continue;
    const auto breaks = static_cast<int>(std::count(token.text.begin(), token.text.end(), '\n'));
    for (int line = token.line; breaks > 0 && line <= token.line + breaks; ++line) out.insert(line);
  }
  return out;
}

std::size_t columns(std::string_view line) {
  return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // UTF-8 continuation bytes add no column
  }));
}

struct Long {
  int line;
  std::size_t width;
  bool operator==(const Long&) const = default;
};

std::vector<Long> long_lines(std::string_view text, bool cpp) {
  const std::set<int> exempt = cpp ? raw_string_lines(text) : std::set<int>{};
  std::vector<Long> out;
  int number = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    ++number;
    at = end + 1;
    const std::size_t width = columns(line);
    if (width > kWidth && !exempt.contains(number)) out.push_back({number, width});
  }
  return out;
}

TEST(LineWidthRule, FindsTheLinesPastTheWidth) {
  const std::string wide(kWidth + 1, 'x');
  const std::string full(kWidth, 'x');
  // 119 letters and one two-byte letter: 120 columns in 121 bytes.
  const std::string accented = std::string(kWidth - 1, 'x') + "\xC3\xA0";
  struct Case {
    const char* name;
    std::string text;
    bool cpp;
    std::vector<Long> found;
  };
  const std::vector<Case> cases = {
      {"a line at the width", full + "\n", false, {}},
      {"a line past it, named by its number", "a\n" + wide + "\nb", false, {{2, kWidth + 1}}},
      {"a character is a column, whatever its bytes", accented, false, {}},
      {"a one-line raw string is code", "auto s = R\"(" + wide + ")\";\n", true, {{1, kWidth + 16}}},
      {"the lines of a raw string that spans lines are data",
       "auto s = R\"x(\n" + wide + "\n" + wide + ")x\";\n" + wide + "\n",
       true,
       {{4, kWidth + 1}}},
      {"a raw string in a script is no C++", "s = R\"(\n" + wide + "\n)\"\n", false, {{2, kWidth + 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(long_lines(c.text, c.cpp), c.found) << c.name;
}

TEST(LineWidthRule, CodeBuildFilesAndScriptsKeepTheirLinesWithin120Columns) {
  const auto files = checked_files();
  // A wrong source folder would find nothing and pass.
  ASSERT_GT(files.size(), 2000u);
  std::vector<std::string> findings;
  for (const auto& file : files) {
    for (const auto& found : long_lines(text_of(kSource / file), is_cpp(file))) {
      findings.push_back(file.string() + ":" + std::to_string(found.line) + ": " + std::to_string(found.width));
    }
  }
  std::string report;
  for (const auto& finding : findings) report += finding + "\n";
  EXPECT_TRUE(findings.empty()) << findings.size() << " lines past " << kWidth << " columns:\n" << report;
}

}  // namespace
}  // namespace kovra::test::line_width
