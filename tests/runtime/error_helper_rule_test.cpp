// A coded failure is made one way, with Error::coded (or the factory of a typed kind that others
// recognise by its fields), so that a reader finds the code and sentence where the failure is
// returned. This check keeps files from growing their own error helpers again: a function of a
// runtime source that returns an Error and is the file's own (in an anonymous namespace, static, or
// declared in no runtime header) fails it, unless it maps an Error it is given (a transformer) or
// is named below with the reason it stays.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kRuntime = fs::path(KOVRA_SOURCE_DIR) / "runtime";

struct Kept {
  const char* where;  // the source below runtime/, then ": " and the function's name
  const char* why;
};

constexpr Kept kKept[] = {
    {"remote_control/src/remote_control/control_upload.cpp: system_failure",
     "the fd::SystemError wording that the descriptor helpers call back with an errno"},
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<fs::path> sources(std::string_view extension) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(kRuntime)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
  }
  return out;
}

// The names of the Error-returning functions that some runtime header declares.
std::set<std::string> declared_names() {
  const std::regex declaration(R"((?:^|[\s(])(?:kovra::)?Error\s+(\w+)\s*\()");
  std::set<std::string> out;
  for (const auto& header : sources(".hpp")) {
    for (const auto& line : lines_of(header)) {
      if (line.find("Error") == std::string::npos) continue;
      for (auto it = std::sregex_iterator(line.begin(), line.end(), declaration); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1].str());
      }
    }
  }
  return out;
}

// The parameter list that opens at `line`'s first '(' after `from`, over as many lines as it takes.
std::string parameters(const std::vector<std::string>& lines, std::size_t line, std::size_t from) {
  std::string out;
  int depth = 0;
  for (std::size_t at = line; at < lines.size(); ++at, from = 0) {
    for (std::size_t i = from; i < lines[at].size(); ++i) {
      const char c = lines[at][i];
      if (c == '(' && depth++ == 0) continue;
      if (c == ')' && --depth == 0) return out;
      if (depth > 0) out += c;
    }
    out += ' ';
  }
  return out;
}

// "file: name" of each file-local function that makes an Error, by the rule above.
std::vector<std::string> own_error_helpers() {
  const std::set<std::string> declared = declared_names();
  const std::regex definition(R"(^(?:\[\[nodiscard\]\]\s*)?(static\s+)?(?:inline\s+)?(?:kovra::)?Error\s+(\w+)\s*\()");
  const std::regex maps_error(R"(\bError\b)");
  std::vector<std::string> out;
  for (const auto& source : sources(".cpp")) {
    const auto lines = lines_of(source);
    bool anonymous = false;
    for (std::size_t at = 0; at < lines.size(); ++at) {
      const std::string& line = lines[at];
      if (line.starts_with("namespace {")) anonymous = true;
      if (anonymous && line == "}  // namespace") anonymous = false;
      if (line.find("Error") == std::string::npos) continue;
      std::smatch match;
      if (!std::regex_search(line, match, definition)) continue;
      const std::string name = match[2].str();
      const bool own = anonymous || match[1].matched || !declared.contains(name);
      if (!own) continue;
      const auto given = parameters(lines, at, static_cast<std::size_t>(match.position(0) + match.length(0) - 1));
      if (std::regex_search(given, maps_error)) continue;
      out.push_back(fs::relative(source, kRuntime).string() + ": " + name);
    }
  }
  return out;
}

TEST(ErrorHelperRule, NoFileMakesItsOwnCodedFailures) {
  const auto found = own_error_helpers();
  std::set<std::string> kept;
  for (const auto& entry : kKept) kept.insert(entry.where);
  std::vector<std::string> unexpected;
  for (const auto& where : found) {
    if (!kept.contains(where)) unexpected.push_back(where);
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{}) << "make the failure with Error::coded where it is returned";
  // An entry whose function went away leaves the list too, so that the list stays the true one.
  std::vector<std::string> gone;
  for (const auto& where : kept) {
    if (std::find(found.begin(), found.end(), where) == found.end()) gone.push_back(where);
  }
  EXPECT_EQ(gone, std::vector<std::string>{});
}

}  // namespace
