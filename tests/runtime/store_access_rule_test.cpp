// The rules the compiler cannot see whole: method handlers, sessions, run hosts and the services
// reach the state database only through the store's job runner, and no coroutine of the runtime
// builds a braced initializer list inside a co_await or co_return expression (g++ 12 miscompiles
// it). `Store::lock()` is private, so a direct hold does not compile; this check also catches the
// ways around that.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string source_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<fs::path> sources_under(const std::vector<fs::path>& folders) {
  std::vector<fs::path> files;
  for (const auto& folder : folders) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(entry.path());
    }
  }
  return files;
}

// Whether `text` holds one of `needles`, compared in lower case when `any_case`.
bool holds_any(std::string text, const std::vector<std::string>& needles, bool any_case) {
  if (any_case) std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(needles.begin(), needles.end(),
                     [&text](const std::string& needle) { return text.find(needle) != std::string::npos; });
}

// "file:line: text" of every match of `pattern` in `files`. Every match holds one of `needles`
// (lower case when `any_case`): the files without any are not searched, which spares the regular
// expression, the slow part, most of the sources.
std::vector<std::string> findings(const std::vector<fs::path>& files, const std::regex& pattern,
                                  const std::vector<std::string>& needles, bool any_case = false) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    const std::string text = source_text(file);
    if (!holds_any(text, needles, any_case)) continue;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      const auto line = 1 + std::count(text.begin(), text.begin() + it->position(), '\n');
      out.push_back(file.string() + ":" + std::to_string(line) + ": " + it->str());
    }
  }
  return out;
}

const fs::path kRoot = KOVRA_SOURCE_DIR;

TEST(StoreAccessRule, HandlersSessionsAndRunHostsReachTheStoreOnlyThroughJobs) {
  const auto files = sources_under({kRoot / "runtime/transport", kRoot / "runtime/projects", kRoot / "runtime/skills",
                                    kRoot / "runtime/session", kRoot / "runtime/run_host", kRoot / "runtime/services",
                                    kRoot / "runtime/studios"});
  ASSERT_GT(files.size(), 40u);
  // A hold of the store's mutex (`store->lock()`, `services.store->lock()`, `store_.try_lock()`),
  // the store's own and the tests' ways to it, and a job that blocks the task's thread.
  const std::regex direct(
      R"(\w*store\w*\s*(\.|->)\s*(try_)?lock\s*\(|\bStoreAccess\b|store_access\.hpp|\bLockForTests\b|)"
      R"(\b(try_)?lock_for_test\b|\brun_job_and_wait\b|JobRunner\s*::\s*wait\b)",
      std::regex::icase);
  EXPECT_EQ(findings(files, direct, {"lock", "storeaccess", "store_access", "run_job_and_wait", "jobrunner"}, true),
            std::vector<std::string>{});
}

TEST(StoreAccessRule, NoBracedListInsideACoroutineExpression) {
  const auto files = sources_under({kRoot / "runtime"});
  // From the keyword to the end of its statement: `f({...})`, `T{{...}}`.
  const std::regex braced(R"(\bco_(return|await)\b[^;]*?(\(\s*\{|\{\s*\{)[^;]*;)");
  EXPECT_EQ(findings(files, braced, {"co_return", "co_await"}), std::vector<std::string>{});
}

// A tool call's states have one owner, the invocation journal: the store's moves of an invocation
// (validated, executing, the action's receipt, finalized) are called from the journal's target
// only, so the run host cannot move a call past the journal's order.
TEST(StoreAccessRule, OnlyTheJournalMovesAnInvocation) {
  const auto files = sources_under({kRoot / "runtime", kRoot / "libs"});
  const std::regex move(
      R"(\binvocations\s*::\s*(validate_planned|prepare_dispatch|prepare_and_commit|begin_execution|)"
      R"(record_action_receipt|finalize_call|reject_unsent_action)\s*\()");
  std::vector<std::string> outside;
  for (const auto& found : findings(files, move, {"invocations"})) {
    const bool owner = found.rfind((kRoot / "runtime/journal").string(), 0) == 0 ||
                       found.rfind((kRoot / "runtime/store").string(), 0) == 0;
    if (!owner) outside.push_back(found);
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
}

}  // namespace
