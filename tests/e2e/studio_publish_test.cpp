// Publishing Studio drafts and previewing them, over stdio against the real runtime with the real
// test builder (node with esbuild and TypeScript) and the draft's worker core tried in the
// sandbox: `studio.draft.publish` answers a build failure, installs the draft's own version, raises
// the patch over an installed version, answers an unchanged draft without an event, refuses an
// installed version that is no a.b.c and a folder changed after its check, and words a builder
// answer that is no JSON as the builder's failure does; in runs of the draft's project,
// `studio_publish` is refused under read_only before anything is built and asks the person under a
// supervised task, and `studio_preview` asks the app (this test) for a rendering whose size the
// runtime clamps, fails at once on an answer the request check refuses, and gives up after 90
// seconds without an answer.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/limit_bounds.hpp"
#include "e2e/run_session.hpp"
#include "e2e/studio_draft_wire.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace studio_publish {
namespace {

namespace fs = std::filesystem;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using Clock = std::chrono::steady_clock;

// A slow read action the trial calls with {}: the check is busy with the core for a while after it
// packed the folder.
constexpr std::string_view kSlowAction = R"(
    "items.slow": {
      title: "Chậm",
      effect: "read",
      run: () => {
        const end = Date.now() + 3000;
        while (Date.now() < end) {}
        return { ok: true };
      },
    },
)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The result data of a tool's output, whether or not the engine wrapped it.
const json::Object& data_of(const json::Value& output) {
  const auto* data = output.as_object().if_contains("data");
  return data != nullptr && data->is_object() ? data->as_object() : output.as_object();
}

class StudioPublishE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!draft_wire::builder_installed())
      GTEST_SKIP() << "the test builder's packages are not installed (scripts/setup)";
    open_session();
  }

  void open_session(std::vector<std::string> env = {}) {
    session.reset();
    session = draft_wire::builder_session(data.path(), home.path(), provider, std::move(env));
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(draft_wire::signed_in(*session));
  }

  json::Value call(std::string_view method, json::Value params) {
    return draft_wire::call(*session, method, std::move(params));
  }
  json::Value result(std::string_view method, json::Value params) {
    return draft_wire::result(*session, method, std::move(params));
  }

  // A new draft project; answers its project record.
  json::Value create(std::string_view name) {
    const auto created = result("studio.draft.create", json::Object{{"client_request_id", uuid::v4()},
                                                                    {"name", name},
                                                                    {"parent", parent.path().string()}});
    return created.is_object() ? created.at("project") : json::Value(nullptr);
  }
  static fs::path root_of(const json::Value& project) { return fs::path(std::string(project.at("root").as_string())); }

  json::Value publish(const json::Value& project) {
    return session->call("studio.draft.publish", json::Object{{"project_id", project.at("id")}})
        .value_or(json::Value(nullptr));
  }

  static void set_version(const fs::path& root, std::string_view version) {
    auto manifest = json::parse(read_text(root / "studio.json")).value();
    manifest.as_object()["version"] = version;
    write_text(root / "studio.json", json::to_pretty_string(manifest));
  }
  static std::string version_in(const fs::path& root) {
    return std::string(json::parse(read_text(root / "studio.json")).value().at("version").as_string());
  }

  std::vector<json::Object> changed_events() const {
    std::vector<json::Object> out;
    for (const auto& event : session->events_seen()) {
      if (event.at("kind") == json::Value("studio.changed") && event.at("data").as_object().contains("installed")) {
        out.push_back(event);
      }
    }
    return out;
  }

  // The installs of `studio_id` that `studio.list` shows.
  std::vector<json::Value> installs_of(const json::Value& studio_id) {
    std::vector<json::Value> out;
    const auto listed = result("studio.list", json::Object{});
    for (const auto& item : listed.at("items").as_array()) {
      if (item.at("studio_id") == studio_id) out.push_back(item);
    }
    return out;
  }

  // A run in the project under `mode` whose model calls each batch in turn. `on_line` sees every
  // line read while the run goes on (the app's side: previews, approvals); answers the outputs the
  // model was sent, by call id.
  std::map<std::string, json::Value> run(const json::Value& project, const std::string& mode,
                                         const std::vector<std::vector<ModelCall>>& batches,
                                         const std::function<void(const json::Value&)>& on_line = {},
                                         std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
    const std::size_t before = provider.requests().size();
    for (std::size_t i = 0; i < batches.size(); ++i) {
      provider.push(FakeReply::events(call_frames("resp_" + std::to_string(i), batches[i])));
    }
    provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
    provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Studio\"})"})));
    auto params = RunSession::start_params("Publish my Studio", uuid::v4());
    params["settings"].as_object()["supports_tools"] = true;
    params["settings"].as_object()["supports_vision"] = true;
    params["project_id"] = project.at("id");
    params["permissions"].as_object()["mode"] = mode;
    std::map<std::string, json::Value> outputs;
    const auto started = session->start(params);
    if (!started) {
      ADD_FAILURE() << session->program().stderr_text();
      return outputs;
    }
    run_id = std::string(started->at("run_id").as_string());
    conversation_id = std::string(started->at("conversation_id").as_string());
    const auto finished = session->read_until([&](const json::Value& line) {
      if (on_line) on_line(line);
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(run_id) &&
             event->at("kind") == json::Value("run.finished");
    }, quiet);
    if (!finished) {
      ADD_FAILURE() << session->program().stderr_text();
      return outputs;
    }
    for (int i = 0; i < 400 && provider.requests().size() < before + batches.size() + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    declared = declared_tools(provider.requests().at(before).body);
    for (const auto& sent : provider.requests()) {
      for (const auto& batch : batches) {
        for (const auto& asked : batch) {
          if (auto output = call_output(sent.body, asked.call_id)) outputs[asked.call_id] = *output;
        }
      }
    }
    return outputs;
  }

  TempDir data;
  TempDir parent;
  TempDir home;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
  std::string run_id;
  std::string conversation_id;
  std::vector<std::string> declared;
};

TEST_F(StudioPublishE2E, PublishingThroughTheMethod) {
  const auto project = create("Sổ tay");
  ASSERT_TRUE(project.is_object());
  const fs::path root = root_of(project);
  const fs::path source = root / "core" / "index.ts";
  const std::string starter = read_text(source);
  const auto studio_id = result("studio.drafts", json::Object{}).at("items").at(0).at("studio_id");

  // A type error: the builder's finding, nothing installed.
  write_text(source, starter + "\nconst wrong: number = \"text\";\n");
  auto reply = publish(project);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result"))
      << json::to_string(reply) << session->program().stderr_text();
  auto answer = reply.at("result").as_object();
  EXPECT_EQ(answer.at("stage"), json::Value("build")) << json::to_string(answer);
  EXPECT_EQ(answer.at("published"), json::Value(false));
  ASSERT_FALSE(answer.at("errors").as_array().empty()) << json::to_string(answer);
  const auto& error = answer.at("errors").at(0).as_object();
  EXPECT_NE(std::string(error.at("file").as_string()).find("index.ts"), std::string::npos) << json::to_string(error);
  EXPECT_TRUE(error.at("line").is_number() && error.at("column").is_number()) << json::to_string(error);
  EXPECT_TRUE(installs_of(studio_id).empty());
  EXPECT_TRUE(changed_events().empty());

  // Nothing installed: the draft's own version, recorded as coming from the draft.
  write_text(source, starter);
  set_version(root, "1.2.3");
  reply = publish(project);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result"))
      << json::to_string(reply) << session->program().stderr_text();
  answer = reply.at("result").as_object();
  EXPECT_EQ(answer.at("published"), json::Value(true)) << json::to_string(answer);
  EXPECT_EQ(answer.at("version"), json::Value("1.2.3"));
  EXPECT_EQ(answer.at("report").at("passed"), json::Value(true));
  ASSERT_EQ(installs_of(studio_id).size(), 1u);
  const auto install = installs_of(studio_id).front();
  EXPECT_EQ(install.at("version"), json::Value("1.2.3"));
  EXPECT_EQ(install.at("source"), json::Value(json::Object{{"kind", "draft"}, {"project_id", project.at("id")}}));
  ASSERT_EQ(changed_events().size(), 1u);
  EXPECT_EQ(changed_events()[0].at("data"),
            json::Value(json::Object{{"id", install.at("id")}, {"installed", true}}));

  // A draft behind the installed version: the next patch, written into the draft.
  set_version(root, "1.2.0");
  reply = publish(project);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result"))
      << json::to_string(reply) << session->program().stderr_text();
  answer = reply.at("result").as_object();
  EXPECT_EQ(answer.at("published"), json::Value(true)) << json::to_string(answer);
  EXPECT_EQ(answer.at("version"), json::Value("1.2.4"));
  EXPECT_EQ(answer.at("studio").at("id"), install.at("id"));
  EXPECT_EQ(version_in(root), "1.2.4");
  EXPECT_EQ(installs_of(studio_id).front().at("version"), json::Value("1.2.4"));
  ASSERT_EQ(changed_events().size(), 2u);

  // The same again: unchanged, no event.
  reply = publish(project);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("result"))
      << json::to_string(reply) << session->program().stderr_text();
  answer = reply.at("result").as_object();
  EXPECT_EQ(answer.at("published"), json::Value(false)) << json::to_string(answer);
  EXPECT_EQ(answer.at("unchanged"), json::Value(true));
  EXPECT_EQ(answer.at("version"), json::Value("1.2.4"));
  EXPECT_EQ(changed_events().size(), 2u);

  // A file changed after the check packed the folder, while its core is still being tried: what
  // would be installed was never checked, so nothing is.
  const std::string marker = "  return {\n    \"items.list\"";
  const auto at = starter.find(marker);
  ASSERT_NE(at, std::string::npos);
  write_text(source, starter.substr(0, at) + "  return {" + std::string(kSlowAction) + starter.substr(at + 10));
  const auto digest_before = installs_of(studio_id).front().at("digest");
  const fs::path page = root / "ui" / "index.html";
  const std::string page_before = read_text(page);
  ASSERT_TRUE(session->program().send(
      request("slow-publish", "studio.draft.publish", json::Object{{"project_id", project.at("id")}})));
  const fs::path staging = data.path() / "studios" / ".staging";
  bool changed = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(60); !changed && Clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(staging, ec)) {
      if (entry.path().filename().string().rfind("validate-", 0) == 0 &&
          fs::exists(entry.path() / "package.qxstudio")) {
        write_text(page, page_before + "<!-- changed -->\n");
        changed = true;
      }
    }
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(changed) << json::to_string(session->reply_to("slow-publish").value_or(json::Value(nullptr)));
  reply = session->reply_to("slow-publish").value_or(json::Value(nullptr));
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error")) << json::to_string(reply);
  EXPECT_NE(json::to_string(reply.at("error")).find("studio_draft_changed"), std::string::npos)
      << json::to_string(reply);
  EXPECT_EQ(installs_of(studio_id).front().at("version"), json::Value("1.2.4"));
  EXPECT_EQ(installs_of(studio_id).front().at("digest"), digest_before);
  EXPECT_EQ(version_in(root), "1.2.4");
  EXPECT_EQ(changed_events().size(), 2u);
  for (const auto& entry : fs::directory_iterator(staging)) {
    EXPECT_NE(entry.path().filename().string().rfind("publish-", 0), 0u) << entry.path();
  }

  // An installed version that is no a.b.c is refused before anything is installed.
  session.reset();
  stored_rows(data.path(), "UPDATE studio_installs SET version='1.0'");
  open_session();
  reply = publish(project);
  ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error")) << json::to_string(reply);
  EXPECT_NE(json::to_string(reply.at("error")).find("Phiên bản đang cài 1.0 không có dạng a.b.c."), std::string::npos)
      << json::to_string(reply);
  EXPECT_EQ(installs_of(studio_id).front().at("version"), json::Value("1.0"));
  EXPECT_EQ(version_in(root), "1.2.4");
}

// A builder whose answer is no JSON document: the method's reply says why in its own words, the
// exit's status text and all, as a plain failure (the parser's own error goes to the log).
TEST_F(StudioPublishE2E, ABuilderAnswerThatIsNoJsonReachesTheReplyWhole) {
  const auto project = create("Sổ");
  ASSERT_TRUE(project.is_object());
  const fs::path root = root_of(project);
  const fs::path builder = home.path() / "builder.sh";
  write_text(builder, "case $(cat \"$1/mode.txt\") in\n"
                      "  log) echo building; echo '{\"ok\":true,\"errors\":[]}' ;;\n"
                      "  killed) kill -9 $$ ;;\n"
                      "esac\n");
  session.reset();
  auto program = std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                  std::vector<std::string>{"HOME=" + home.path().string()});
  session = std::make_unique<RunSession>(std::move(program), data.path(), provider,
                                         json::Object{{"node", "/bin/sh"}, {"studio_builder", builder.string()}});
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"log", "studio_builder_failed (exit exit status: 0)"},
      {"killed", "studio_builder_failed (exit signal: 9 (SIGKILL))"},
  };
  for (const auto& [mode, message] : cases) {
    SCOPED_TRACE(mode);
    write_text(root / "mode.txt", mode);
    const auto reply = publish(project);
    ASSERT_TRUE(reply.is_object() && reply.as_object().contains("error")) << json::to_string(reply);
    EXPECT_EQ(reply.at("error"), json::Value(json::Object{{"code", "RUNTIME_ERROR"}, {"message", message}}))
        << json::to_string(reply);
  }
  EXPECT_TRUE(changed_events().empty());
}

TEST_F(StudioPublishE2E, DraftToolsInARunOfTheDraftsProject) {
  const auto project = create("Sổ");
  ASSERT_TRUE(project.is_object());
  const fs::path root = root_of(project);

  // Read-only: refused before anything is built (the core is never compiled).
  auto outputs = run(project, "read_only", {{ModelCall{"c_ro", "studio_publish", json::Object{}}}});
  for (const auto* name : {"studio_check", "studio_publish", "studio_preview"}) {
    EXPECT_NE(std::find(declared.begin(), declared.end(), name), declared.end()) << name;
  }
  ASSERT_TRUE(outputs.contains("c_ro"));
  EXPECT_NE(json::to_string(outputs.at("c_ro")).find("Task permission denied"), std::string::npos)
      << json::to_string(outputs.at("c_ro"));
  EXPECT_FALSE(fs::exists(root / "core" / "core.js"));
  EXPECT_TRUE(changed_events().empty());

  // Supervised: the person is asked first, then the draft is installed for the first time.
  std::optional<json::Value> asked;
  outputs = run(project, "supervised", {{ModelCall{"c_pub", "studio_publish", json::Object{}}}},
                [&](const json::Value& line) {
                  const auto* event = line.as_object().if_contains("event");
                  if (event == nullptr || event->at("kind") != json::Value("approval.required")) return;
                  EXPECT_FALSE(fs::exists(root / "core" / "core.js"));
                  const auto execution = call("conversation.execution", json::Object{{"id", conversation_id}});
                  asked = execution.at("result").at("approval");
                  session->program().send(request(
                      "approve", "approval.resolve",
                      json::Object{{"approval_id", asked->at("id")}, {"approved", true}, {"remember", nullptr}}));
                });
  ASSERT_TRUE(asked && asked->is_object());
  EXPECT_NE(json::to_string(*asked).find("Cài Sổ lần đầu."), std::string::npos) << json::to_string(*asked);
  ASSERT_TRUE(outputs.contains("c_pub"));
  const auto& published = data_of(outputs.at("c_pub"));
  EXPECT_EQ(published.at("published"), json::Value(true)) << json::to_string(published);
  ASSERT_EQ(changed_events().size(), 1u);
  const auto install_id = changed_events()[0].at("data").at("id");
  EXPECT_EQ(published.at("studio"),
            json::Value(json::Object{{"id", install_id}, {"version", published.at("version")}}));

  // Previews: the page size the app is asked for, and what it answered. An answer the request check
  // refuses ends its preview failed, not timed out as one left to wait for its time limit (90 s).
  std::vector<json::Value> asked_sizes;
  const auto answer_previews = [&](const json::Value& line) {
    const auto* request = line.as_object().if_contains("studio_preview_request");
    if (request == nullptr) return;
    asked_sizes.push_back(*request);
    const std::string size = json::to_string(request->at("width")) + "x" + json::to_string(request->at("height"));
    json::Object answer{{"nonce", request->at("nonce")}, {"ok", true}};
    if (size == "1024x1200") {
      answer["ok"] = "yes";
    } else if (size == "1024x240") {
      answer = json::Object{{"nonce", request->at("nonce")}, {"ok", false}};
    } else {
      answer["content_type"] = "image/png";
      answer["image_base64"] = "iVBORw0KGgo=";
      answer["console"] = json::Array{json::Object{{"level", "warning"}, {"message", size}}};
    }
    session->program().send(e2e::request("p-" + size, "studio.preview.resolve", std::move(answer)));
  };
  const std::vector<std::pair<json::Value, std::string>> widths = {
      {json::Value(100), "320x720"},  {json::Value(5000), "1600x720"}, {json::Value(800.5), "1024x720"},
      {json::Value(-1), "1024x720"},  {json::Value("800"), "1024x720"},
  };
  std::vector<std::vector<ModelCall>> batches = {{ModelCall{"c_check", "studio_check", json::Object{}}}};
  for (std::size_t i = 0; i < widths.size(); ++i) {
    batches.push_back(
        {ModelCall{"c_w" + std::to_string(i), "studio_preview", json::Object{{"width", widths[i].first}}}});
  }
  batches.push_back({ModelCall{"c_failed", "studio_preview", json::Object{{"height", 100}}}});
  batches.push_back({ModelCall{"c_refused", "studio_preview", json::Object{{"height", 5000}}}});
  outputs = run(project, "scoped", batches, answer_previews);
  ASSERT_EQ(asked_sizes.size(), widths.size() + 2);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE(json::to_string(widths[i].first));
    const auto& request = asked_sizes[i].as_object();
    EXPECT_EQ(request.at("id"), install_id);
    EXPECT_EQ(std::string(request.at("nonce").as_string()).size(), 36u);
    const std::string id = "c_w" + std::to_string(i);
    ASSERT_TRUE(outputs.contains(id));
    const auto& preview = data_of(outputs.at(id));
    EXPECT_EQ(preview.at("studio"), install_id) << json::to_string(preview);
    EXPECT_EQ(preview.at("console").at(0).at("message"), json::Value(widths[i].second));
    EXPECT_EQ(preview.at("content_type"), json::Value("image/png"));
    EXPECT_TRUE(preview.at("loaded").is_null());
    EXPECT_NE(preview.at("observation_id"), request.at("nonce"));
  }
  ASSERT_TRUE(outputs.contains("c_check"));
  const auto& checked = data_of(outputs.at("c_check"));
  EXPECT_EQ(checked.at("passed"), json::Value(true)) << json::to_string(checked);
  EXPECT_EQ(checked.at("report").at("passed"), json::Value(true));
  ASSERT_TRUE(outputs.contains("c_failed"));
  EXPECT_NE(json::to_string(outputs.at("c_failed")).find("studio_preview_failed"), std::string::npos)
      << json::to_string(outputs.at("c_failed"));
  ASSERT_TRUE(outputs.contains("c_refused"));
  EXPECT_NE(json::to_string(outputs.at("c_refused")).find("studio_preview_failed"), std::string::npos)
      << json::to_string(outputs.at("c_refused"));
  const auto refusal = std::find_if(session->lines_seen().begin(), session->lines_seen().end(), [](const auto& line) {
    return line.as_object().contains("id") && line.at("id") == json::Value("p-1024x1200");
  });
  ASSERT_NE(refusal, session->lines_seen().end());
  EXPECT_EQ(refusal->at("error").at("code"), json::Value("INVALID_REQUEST")) << json::to_string(*refusal);

  // An answer nobody waits for is acknowledged and changes nothing.
  EXPECT_EQ(result("studio.preview.resolve", json::Object{{"nonce", uuid::v4()}, {"ok", true}}),
            json::Value(json::Object{}));
}

// The runtime's wait for the answer (90 s) shortened to 5 s.
TEST_F(StudioPublishE2E, APreviewNobodyAnswersEndsAfterItsWait) {
  constexpr std::chrono::seconds kPreviewWait{5};
  ASSERT_NO_FATAL_FAILURE(open_session(
      {"KOVRA_RUN_TEST_LIMITS=studio_preview_ms=" + std::to_string(std::chrono::milliseconds(kPreviewWait).count())}));
  const auto project = create("Sổ");
  ASSERT_TRUE(project.is_object());
  ASSERT_EQ(publish(project).at("result").at("published"), json::Value(true));
  const std::size_t before = provider.requests().size();
  Clock::time_point asked;
  const auto outputs = run(project, "scoped", {{ModelCall{"c_late", "studio_preview", json::Object{}}}},
                           [&](const json::Value& line) {
                             if (line.as_object().contains("studio_preview_request")) asked = Clock::now();
                           },
                           std::chrono::seconds(60));
  ASSERT_TRUE(outputs.contains("c_late"));
  EXPECT_NE(json::to_string(outputs.at("c_late")).find("studio_preview_timeout"), std::string::npos)
      << json::to_string(outputs.at("c_late"));
  // From the request, written just before the program's wait starts and read a moment after, to the
  // model request that carries the call's output: the run's last rounds are not the wait's.
  const auto requests = provider.requests();
  ASSERT_GT(requests.size(), before + 1);
  EXPECT_TRUE(ended_by_limit(requests[before + 1].received - asked, kPreviewWait, std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace studio_publish
}  // namespace kovra::e2e
