// The public JSON Schema Test Suite, draft 2020-12: every required case must pass; the optional
// ones are counted and reported only. The suite lives beside the checkout (../shared/testdata);
// a checkout without it skips these tests and says so. Remote references
// (http://localhost:1234/...) resolve to the suite's remotes/ folder through the resolver the
// validator takes from its caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::json_schema {
namespace {

namespace fs = std::filesystem;

fs::path suite_root() { return fs::path(KOVRA_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-schema-test-suite"; }

std::optional<json::Value> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

DocumentResolver remotes_resolver() {
  return [](std::string_view uri) -> std::optional<json::Value> {
    constexpr std::string_view kHost = "http://localhost:1234/";
    if (uri.substr(0, kHost.size()) != kHost) return std::nullopt;
    return read_json(suite_root() / "remotes" / std::string(uri.substr(kHost.size())));
  };
}

std::vector<fs::path> case_files(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  int passed = 0;
  std::vector<std::string> failures;
};

// Runs every case of a file: both walks must give the expected answer.
void run_file(const fs::path& path, Outcome& outcome) {
  auto groups = read_json(path);
  if (!groups || !groups->is_array()) {
    outcome.failures.push_back(path.filename().string() + ": does not read as a list of groups");
    return;
  }
  const DocumentResolver resolver = remotes_resolver();
  for (const auto& group : groups->get_array()) {
    const auto& g = group.as_object();
    const std::string where = path.filename().string() + ": " + std::string(g.at("description").as_string());
    auto schema = Schema::compile(g.at("schema"), resolver);
    for (const auto& test : g.at("tests").as_array()) {
      const auto& t = test.as_object();
      const std::string name = where + " / " + std::string(t.at("description").as_string());
      const bool expected = t.at("valid").as_bool();
      if (!schema) {
        outcome.failures.push_back(name + ": the schema does not compile: " + schema.error().message);
        continue;
      }
      const bool quick = schema->is_valid(t.at("data"));
      const bool collected = schema->validate(t.at("data")).empty();
      if (quick == expected && collected == expected) {
        ++outcome.passed;
      } else {
        outcome.failures.push_back(name + ": expected " + (expected ? "valid" : "invalid") + ", is_valid says " +
                                   (quick ? "valid" : "invalid") + ", validate says " +
                                   (collected ? "valid" : "invalid"));
      }
    }
  }
}

TEST(JsonSchemaSuite, EveryRequiredDraft2020CasePasses) {
  const fs::path folder = suite_root() / "tests" / "draft2020-12";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "the JSON Schema Test Suite is not at " << folder;
  Outcome outcome;
  for (const auto& path : case_files(folder)) run_file(path, outcome);
  for (const auto& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_GT(outcome.passed, 1000) << "the suite's required cases were not found";
  std::cout << "draft 2020-12 required: " << outcome.passed << " passed, " << outcome.failures.size() << " failed\n";
}

TEST(JsonSchemaSuite, OptionalDraft2020CasesAreReported) {
  const fs::path folder = suite_root() / "tests" / "draft2020-12" / "optional";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "the JSON Schema Test Suite is not at " << folder;
  Outcome outcome;
  for (const auto& path : case_files(folder)) run_file(path, outcome);
  std::cout << "draft 2020-12 optional: " << outcome.passed << " passed, " << outcome.failures.size()
            << " failed (not required)\n";
  for (const auto& failure : outcome.failures) std::cout << "  optional: " << failure << "\n";
}

}  // namespace
}  // namespace kovra::json_schema
