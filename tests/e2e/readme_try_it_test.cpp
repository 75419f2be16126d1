// The README's "Try it" as a person meets it: the fake provider program started as its section
// starts it, and the section's own request lines, read from README.md, pasted one at a time into the
// installed runtime. Every line the runtime writes is a protocol line, each request is answered as
// the section shows, the run completes, and the run's start pasted again hands that run back and
// starts nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>

#include "e2e/runtime_process.hpp"

namespace kovra::e2e {
namespace {
namespace readme_try_it {

// What the README's lines name, replaced by the test's own provider and folder.
constexpr std::string_view kReadmeEndpoint = "http://127.0.0.1:8790/";
constexpr std::string_view kReadmeDataDir = "/tmp/kovra-try";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The ```json blocks of the "Try it" section, in order.
std::vector<std::string> json_blocks(const std::string& readme) {
  std::vector<std::string> blocks;
  const auto start = readme.find("\n## Try it\n");
  if (start == std::string::npos) return blocks;
  const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
  constexpr std::string_view kOpen = "```json\n";
  for (auto at = section.find(kOpen); at != std::string::npos; at = section.find(kOpen, at)) {
    at += kOpen.size();
    const auto end = section.find("```", at);
    if (end == std::string::npos) break;
    blocks.push_back(section.substr(at, end - at));
    at = end + 3;
  }
  return blocks;
}

std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < block.size()) {
    auto end = block.find('\n', at);
    if (end == std::string::npos) end = block.size();
    if (end > at) lines.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

int replace_all(std::string& text, std::string_view from, std::string_view to) {
  int count = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

// What the README's shortened answer lines show: the start-up phases, each reply's id with its
// member (result or error), and the kinds of the event lines, in order.
struct Shown {
  std::vector<std::string> phases;
  std::vector<std::pair<std::string, std::string>> replies;
  std::vector<std::string> kinds;
};

Shown shown_in(const std::string& block) {
  static const std::regex phase(R"re(^\{"startup":\{"phase":"([a-z_]+)")re");
  static const std::regex reply(R"re(^\{"id":"([^"]*)","(result|error)")re");
  static const std::regex kind(R"re(^\{"event":\{.*?"kind":"([a-z._]+)")re");
  Shown out;
  for (const auto& line : lines_of(block)) {
    std::smatch m;
    if (std::regex_search(line, m, phase)) out.phases.push_back(m[1]);
    if (std::regex_search(line, m, reply)) out.replies.emplace_back(m[1], m[2]);
    if (std::regex_search(line, m, kind)) out.kinds.push_back(m[1]);
  }
  return out;
}

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto at = whole.begin();
  for (const auto& item : part) {
    at = std::find(at, whole.end(), item);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

const json::Value* member(const json::Value& line, std::string_view name) {
  return line.is_object() ? line.as_object().if_contains(name) : nullptr;
}

class Paste {
 public:
  explicit Paste(RuntimeProcess& program) : program_(program) {}

  // Writes one line and reads until the reply under its id, keeping every line read.
  std::optional<json::Value> send(const std::string& line) {
    const auto request = json::parse(line);
    if (!request || !request->is_object()) return std::nullopt;
    const json::Value id = request->at("id");
    if (!program_.write_line(line)) return std::nullopt;
    return read_until([&id](const json::Value& got) {
      const auto* has = member(got, "id");
      return has != nullptr && *has == id;
    });
  }

  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done) {
    for (;;) {
      auto line = program_.read_json(60s);
      if (!line) return std::nullopt;
      seen.push_back(*line);
      if (done(*line)) return line;
    }
  }

  std::vector<json::Value> seen;

 private:
  RuntimeProcess& program_;
};

TEST(ReadmeTryIt, TheReadmesLinesReachACompletedRun) {
  const std::string readme = file_text(KOVRA_README);
  ASSERT_NE(readme.find("scripts/fake-provider"), std::string::npos) << "the section starts the fake provider";
  const auto blocks = json_blocks(readme);
  ASSERT_EQ(blocks.size(), 2u) << "the section holds the request lines and the lines that come back";
  const Shown shown = shown_in(blocks[1]);

  RuntimeProcess provider({"--port", "0"}, {}, KOVRA_FAKE_PROVIDER_PROGRAM);
  const auto url = provider.read_line();
  ASSERT_TRUE(url && url->starts_with("http://127.0.0.1:")) << provider.stderr_text();
  TempDir dir;
  std::vector<std::string> requests = lines_of(blocks[0]);
  int endpoints = 0;
  int folders = 0;
  for (auto& line : requests) {
    endpoints += replace_all(line, kReadmeEndpoint, *url);
    folders += replace_all(line, kReadmeDataDir, (dir.path() / "kovra-try").string());
  }
  ASSERT_EQ(endpoints, 1) << "the lines name the fake provider's endpoint";
  ASSERT_EQ(folders, 1) << "the lines name the data folder";

  RuntimeProcess program({}, {}, KOVRA_INSTALLED_RUNTIME);
  Paste paste(program);
  std::map<std::string, json::Value> replies;
  std::string run_line;
  std::string run_id;
  for (const auto& line : requests) {
    SCOPED_TRACE(line.substr(0, 60));
    auto reply = paste.send(line);
    ASSERT_TRUE(reply) << program.stderr_text();
    replies[std::string(reply->at("id").as_string())] = *reply;
    if (json::parse(line)->at("method") != json::Value("run.start")) continue;
    // As a person reads on until the run has finished before pasting the next line.
    ASSERT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
    run_line = line;
    run_id = std::string(reply->at("result").at("run_id").as_string());
    auto finished = paste.read_until([&run_id](const json::Value& got) {
      const auto* event = member(got, "event");
      return event != nullptr && event->at("kind") == json::Value("run.finished") &&
             event->at("run_id") == json::Value(run_id);
    });
    ASSERT_TRUE(finished) << program.stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed")) << json::to_string(*finished);
  }
  ASSERT_FALSE(run_id.empty()) << "the lines start a run";

  // Every line on stdout is a protocol line; the phases, replies and events are those shown.
  std::vector<std::string> phases;
  std::vector<std::string> kinds;
  for (const auto& line : paste.seen) {
    ASSERT_TRUE(line.is_object()) << json::to_string(line);
    if (const auto* startup = member(line, "startup")) phases.emplace_back(startup->at("phase").as_string());
    if (const auto* event = member(line, "event")) kinds.emplace_back(event->at("kind").as_string());
  }
  EXPECT_EQ(phases, shown.phases);
  EXPECT_EQ(shown.replies.size(), requests.size());
  for (const auto& [id, outcome] : shown.replies) {
    ASSERT_TRUE(replies.contains(id)) << id;
    EXPECT_TRUE(replies[id].as_object().contains(outcome)) << json::to_string(replies[id]);
  }
  EXPECT_TRUE(is_subsequence(shown.kinds, kinds)) << "the event kinds shown come in the order shown";

  // The start pasted again hands the finished run back and starts no other.
  auto again = paste.send(run_line);
  ASSERT_TRUE(again && again->as_object().contains("result")) << (again ? json::to_string(*again) : "no reply");
  EXPECT_EQ(again->at("result").at("run_id"), json::Value(run_id));
  EXPECT_EQ(again->at("result").at("status"), json::Value("completed"));
  auto stored = paste.send(R"({"id":"after","method":"events.list","params":{"after":0}})");
  ASSERT_TRUE(stored && stored->at("result").is_array());
  for (const auto& event : stored->at("result").as_array()) {
    const auto& of = event.at("run_id");
    EXPECT_TRUE(of == json::Value("") || of == json::Value(run_id)) << json::to_string(event);
  }
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace readme_try_it
}  // namespace
}  // namespace kovra::e2e
