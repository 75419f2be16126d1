// A run starts with what its Studios show: against the real runtime, the loopback provider and a
// native core of ours, the run's configuration keeps each granted Studio's name, settings, page
// selection, context state and store summary, the run shows one activity per Studio and one per
// preloaded Studio skill, and the model's system text carries the same JSON as data. A context
// action that hangs costs the start its 2 s limit, one that answers too much is left out, and a
// run whose grant reaches no Studio core gets no context at all.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/run_session.hpp"
#include "e2e/studio_core_wire.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace studio_run_context {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

constexpr std::string_view kCoreEntry = "core/linux-x86_64/core";
constexpr std::string_view kStudiosParagraph = "tool results after a change are newer: ";

// The page Studio with a store, a skill and the setting that steers its core's context action.
fs::path pack_context_studio(const fs::path& scratch) {
  const std::string manifest =
      R"({"contract":1,"id":"com.example.context","name":{"en":"Page","vi":"Trang"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"locales":["vi","en"],)"
      R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],"skills":["skills/notes-helper"],)"
      R"("settings":[{"type":"choice","key":"context","title":{"vi":"Ngữ cảnh"},"default":"normal","options":[)"
      R"({"value":"normal","title":{"en":"Normal"}},{"value":"hang","title":{"en":"Hang"}},)"
      R"({"value":"large","title":{"en":"Large"}}]}]})";
  auto files = ts::minimal_studio(manifest);
  files.emplace("migrations/main/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  files.emplace("skills/notes-helper/SKILL.md",
                "---\nname: notes-helper\ndescription: Works with notes.\n---\nList first.\n");
  files.emplace(std::string(kCoreEntry), ts::read_bytes(KOVRA_STUDIO_PAGE_CORE));
  const fs::path folder = scratch / "context-studio";
  ts::write_folder(folder, files);
  const fs::path file = scratch / "context-studio.qxstudio";
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

// The Studio JSON the model was shown, cut from the system text of the provider's requests.
std::string shown_studios(const FakeProvider& provider, std::size_t from) {
  const auto sent = provider.requests();
  for (std::size_t i = from; i < sent.size(); ++i) {
    auto body = json::parse(sent[i].body);
    if (!body || !body->is_object() || !body->as_object().contains("instructions")) continue;
    const std::string instructions(body->at("instructions").as_string());
    const auto at = instructions.find(kStudiosParagraph);
    if (at == std::string::npos) continue;
    const std::string rest = instructions.substr(at + kStudiosParagraph.size());
    return rest.substr(0, rest.find('\n'));
  }
  return {};
}

class StudioRunContextE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every model request, the runs' and the titles', gets the same short answer.
    for (int i = 0; i < 16; ++i)
      provider.push(FakeReply::events(answer_frames("resp_" + std::to_string(i), {"Done."})));
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                         std::vector<std::string>{"HOME=" + home.path().string()}),
        data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(
        call("account.session", json::Object{{"identity", "person@example.com"}}).as_object().contains("result"));
  }

  json::Value call(std::string_view method, json::Value params) {
    return session->call(method, std::move(params)).value_or(json::Value(nullptr));
  }

  // Starts a run on a new conversation granting `tools`; answers its run id once it finished.
  std::string run(const json::Array& tools) {
    auto params = RunSession::start_params("Look at my Studio", uuid::v4());
    params["permissions"].as_object()["mcp_tools"] = tools;
    const auto started = session->start(params);
    if (!started) return {};
    const std::string run_id(started->at("run_id").as_string());
    const auto finished = session->read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(run_id) && event->at("kind") == "run.finished";
    }, 60s);
    EXPECT_TRUE(finished) << session->program().stderr_text();
    return run_id;
  }

  // "title | detail" of the run's `studio` activities, in order.
  std::vector<std::string> studio_activities(const std::string& run_id) const {
    std::vector<std::string> out;
    for (const auto& event : session->events_seen()) {
      if (event.at("kind") != json::Value("snapshot.changed") || event.at("run_id") != json::Value(run_id)) continue;
      const auto* activity = event.at("data").as_object().if_contains("activity");
      if (activity == nullptr || activity->at("kind") != json::Value("studio")) continue;
      out.push_back(std::string(activity->at("title").as_string()) + " | " +
                    std::string(activity->at("detail").as_string()));
    }
    return out;
  }

  std::vector<std::string> stored_studios(const std::string& run_id) {
    return stored_rows(data.path(), "SELECT coalesce(json_extract(payload,'$.studios'),'none') FROM run_configurations "
                                    "WHERE run_id='" + run_id + "'");
  }

  TempDir data;
  TempDir scratch;
  TempDir home;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
};

TEST_F(StudioRunContextE2E, ARunIsToldWhatItsStudiosShowAndHoldAsData) {
  const auto installed =
      call("studio.package.install", json::Object{{"path", pack_context_studio(scratch.path()).string()}});
  ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
  const std::string id(result_of(installed).at("studio").at("id").as_string());
  ASSERT_TRUE(call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).as_object().contains("result"));

  // Before the page opens no core serves the run, so it starts with no Studio at all.
  const std::string bare = run(json::Array{});
  ASSERT_FALSE(bare.empty());
  EXPECT_TRUE(studio_activities(bare).empty());

  const auto tools = call("studio.tools", json::Object{{"id", id}});
  ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
  const auto agent_tools = result_of(tools).at("agent_tool_ids").as_array();
  ASSERT_FALSE(agent_tools.empty());
  const json::Object selection{{"kind", "note"}, {"id", "n1"}, {"label", "First"}};
  ASSERT_TRUE(
      call("studio.context.set", json::Object{{"id", id}, {"context", selection}}).as_object().contains("result"));

  const std::size_t before = provider.requests().size();
  const std::string shown = run(agent_tools);
  ASSERT_FALSE(shown.empty());
  const std::string expected =
      R"([{"studio":"Trang","install_id":")" + id + R"(","settings":{"context":"normal"},)"
      R"("selection":{"kind":"note","id":"n1","label":"First"},"state":{"action":"notes.list","result":{"count":0}},)"
      R"("data":{")" + id + R"(:main":[{"table":"notes","rows":0,"columns":["id","body"]}]}}])";
  EXPECT_EQ(shown_studios(provider, before), expected);
  // The preloaded skill's instructions went with the run's model request.
  bool skill_sent = false;
  for (const auto& request : provider.requests()) {
    if (request.body.find(kStudiosParagraph) != std::string::npos)
      skill_sent = request.body.find("List first.") != std::string::npos;
  }
  EXPECT_TRUE(skill_sent);
  EXPECT_EQ(
      studio_activities(shown),
      (std::vector<std::string>{"Đã nạp ngữ cảnh Trang | trạng thái từ notes.list · 1 kho dữ liệu · đang chọn First",
                                "Đã nạp kỹ năng của Trang | notes-helper"}));

  // A context action that never answers costs the start its 2 s limit, and the run still starts:
  // only the limit ends the wait.
  ASSERT_TRUE(call("studio.settings.set", json::Object{{"id", id}, {"values", json::Object{{"context", "hang"}}}})
                  .as_object()
                  .contains("result"));
  const auto started = std::chrono::steady_clock::now();
  auto params = RunSession::start_params("Look again", uuid::v4());
  params["permissions"].as_object()["mcp_tools"] = agent_tools;
  const auto hung = session->start(params);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(hung) << session->program().stderr_text();
  EXPECT_TRUE(ended_by_limit(waited, 2s));
  const std::string hung_run(hung->at("run_id").as_string());
  ASSERT_TRUE(session->read_until([&](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("run_id") == json::Value(hung_run) && event->at("kind") == "run.finished";
  }, 60s));
  EXPECT_EQ(studio_activities(hung_run).at(0),
            "Đã nạp ngữ cảnh Trang | bỏ trạng thái từ notes.list (timeout) · 1 kho dữ liệu · đang chọn First");

  // One answering 9000 bytes is replaced by the cap's object.
  ASSERT_TRUE(call("studio.settings.set", json::Object{{"id", id}, {"values", json::Object{{"context", "large"}}}})
                  .as_object()
                  .contains("result"));
  const std::string large = run(agent_tools);
  ASSERT_FALSE(large.empty());

  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_studios(bare), std::vector<std::string>{"none"});
  EXPECT_EQ(stored_studios(shown), std::vector<std::string>{expected});
  const auto state_of = [&](const std::string& run_id) {
    return stored_rows(data.path(), "SELECT json_extract(payload,'$.studios[0].state') FROM run_configurations "
                                    "WHERE run_id='" + run_id + "'");
  };
  EXPECT_EQ(state_of(hung_run), std::vector<std::string>{R"({"action":"notes.list","omitted":"timeout"})"});
  EXPECT_EQ(state_of(large),
            std::vector<std::string>{
                R"({"action":"notes.list","result":{"omitted":"too_large","bytes":9000,"limit":8192}})"});
}

}  // namespace studio_run_context
}  // namespace kovra::e2e
