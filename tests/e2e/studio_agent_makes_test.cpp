// The agent makes a Studio for the person, end to end, over stdio against the real runtime: a draft
// made through `studio.draft.create`; a supervised run in the draft's project, the model scripted by
// the loopback provider, writes the core, a second migration and the page with the files tool,
// checks the draft with the real test builder (node with esbuild and TypeScript), fixes the type
// error the builder found, checks again (the worker core tried in the sandbox), publishes after the
// person approved and asks the app (this test) for a preview; then a run in another conversation,
// granted the new Studio's actions, adds a row through MCP, and the core lists it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "e2e/studio_draft_wire.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace studio_agent_makes {
namespace {

namespace fs = std::filesystem;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

constexpr std::string_view kSkillOpening = "This project folder is the source of a Kovra Studio.";
constexpr std::string_view kInterfaceSkipped =
    "Trang Studio được kiểm khi xem thử (studio.preview): nạp trang, lỗi console, yêu cầu mạng.";
// A 1×1 PNG, as the app's rendering of the page.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The core the model writes: items with a note (the second migration's column). `{limit}` is where
// the first attempt declares its row limit.
constexpr std::string_view kCore = R"ts(import { defineStudio, type CallContext } from "@kovra/studio/core";

type Item = { id: number; title: string; note: string | null; created_at: string };

const say = (ctx: CallContext, vi: string, en: string): string => (ctx.locale === "en" ? en : vi);

export default defineStudio(({ stores }) => {
  const db = stores.main;
{limit}
  const list = (): Item[] =>
    db.all("SELECT id, title, note, created_at FROM items ORDER BY id DESC LIMIT ?", [limit]) as Item[];

  return {
    "items.list": {
      title: "Xem danh sách",
      effect: "read",
      context: true,
      run: () => ({ items: list() }),
    },
    "items.add": {
      title: "Thêm mục",
      description: "Thêm một mục mới, có thể kèm ghi chú.",
      effect: "write",
      input: {
        type: "object",
        required: ["title"],
        additionalProperties: false,
        properties: {
          title: { type: "string", title: "Tên", minLength: 1, maxLength: 200 },
          note: { type: "string", title: "Ghi chú", maxLength: 500 },
        },
      },
      examples: [{ title: "Mục đầu tiên", note: "Ví dụ" }],
      run: (input: { title: string; note?: string }, ctx: CallContext) => {
        const added = db.run("INSERT INTO items(title, note) VALUES (?, ?)", [input.title, input.note ?? null]);
        return {
          id: added.lastInsertRowid,
          summary: say(ctx, `Đã thêm "${input.title}"`, `Added "${input.title}"`),
          items: list(),
        };
      },
    },
  };
});
)ts";
constexpr std::string_view kWrongLimit = "  const limit: number = \"200\";";
constexpr std::string_view kRightLimit = "  const limit: number = 200;";
// Where the builder places the type error: the line of `{limit}`, at the declared name.
constexpr int kWrongLine = 9;
constexpr int kWrongColumn = 9;

constexpr std::string_view kSecondMigration = "ALTER TABLE items ADD COLUMN note TEXT;\n";

std::string core_with(std::string_view limit) {
  std::string out(kCore);
  out.replace(out.find("{limit}"), 7, limit);
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Studio id a draft gets: "local.studio-" and the first 12 hex digits of its project id.
std::string expected_studio_id(std::string_view project_id) {
  std::string out = "local.studio-";
  for (const char c : project_id) {
    if (out.size() == 25) break;
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The result data of a tool's output, whether or not the engine wrapped it.
const json::Object& data_of(const json::Value& output) {
  const auto* data = output.as_object().if_contains("data");
  return data != nullptr && data->is_object() ? data->as_object() : output.as_object();
}

// A files tool write: a new file, or over the file whose bytes are `before`.
ModelCall write_call(std::string id, const std::string& path, std::string_view content,
                     const std::optional<std::string>& before) {
  json::Object arguments{{"path", path},
                         {"expected_hash", before ? json::Value(sha256_hex(*before)) : json::Value(nullptr)},
                         {"content", content}};
  return ModelCall{std::move(id), "write", std::move(arguments)};
}

// What a run ended with: its ids, its status, and the outputs the model was sent, by call id.
struct Ran {
  std::string run_id;
  std::string conversation_id;
  std::string status;
  std::vector<std::string> declared;
  std::string first_body;
  std::map<std::string, json::Value> outputs;
};

class StudioAgentMakesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!draft_wire::builder_installed())
      GTEST_SKIP() << "the test builder's packages are not installed (scripts/setup)";
    session = draft_wire::builder_session(data.path(), home.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(draft_wire::signed_in(*session));
  }

  json::Value call(std::string_view method, json::Value params) {
    return draft_wire::call(*session, method, std::move(params));
  }
  json::Value result(std::string_view method, json::Value params) {
    return draft_wire::result(*session, method, std::move(params));
  }

  // The app's side of a line read while a run goes on: every approval the run asks for is granted
  // (the publish one kept for the test), and a preview request is answered with a rendering.
  void act_as_app(const json::Value& line, const std::string& conversation_id) {
    if (const auto* asked = line.as_object().if_contains("studio_preview_request")) {
      preview_requests.push_back(*asked);
      json::Object answer{{"nonce", asked->at("nonce")},
                          {"ok", true},
                          {"content_type", "image/png"},
                          {"image_base64", kPng},
                          {"console", json::Array{json::Object{{"level", "error"}, {"message", "boom at app.js:3"}},
                                                  json::Object{{"level", "warning"}, {"message", "slow font"}}}}};
      session->program().send(request("preview", "studio.preview.resolve", std::move(answer)));
      return;
    }
    const auto* event = line.as_object().if_contains("event");
    if (event == nullptr || event->at("kind") != json::Value("approval.required")) return;
    const auto execution = call("conversation.execution", json::Object{{"id", conversation_id}});
    // The event may come again once its question is answered; only an open question is answered.
    const auto* approval = execution.as_object().contains("result")
                               ? execution.at("result").as_object().if_contains("approval")
                               : nullptr;
    if (approval == nullptr || !approval->is_object()) return;
    const auto* action = approval->as_object().if_contains("action");
    if (action != nullptr && action->is_object() && action->as_object().if_contains("target") != nullptr &&
        action->at("target") == json::Value("studio_publish")) {
      publish_approval = *action;
      installed_when_asked = installed_events().size();
    }
    session->program().send(request("approve-" + std::to_string(++approvals), "approval.resolve",
                                    json::Object{{"approval_id", approval->at("id")},
                                                 {"approved", true},
                                                 {"remember", nullptr}}));
  }

  // A run under `mode` whose model asks for each batch of calls in turn, then answers; `params`
  // adds to the start's params (the project, the granted tools).
  Ran run(const std::string& mode, const std::vector<std::vector<ModelCall>>& batches, json::Object extra) {
    const std::size_t before = provider.requests().size();
    for (std::size_t i = 0; i < batches.size(); ++i) {
      provider.push(FakeReply::events(call_frames("resp_" + std::to_string(i), batches[i])));
    }
    provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
    provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Studio\"})"})));
    auto params = RunSession::start_params("Make me a Studio to keep a list of things", uuid::v4());
    params["settings"].as_object()["supports_tools"] = true;
    params["settings"].as_object()["supports_vision"] = true;
    params["permissions"].as_object()["mode"] = mode;
    for (auto& [key, value] : extra) {
      if (key == "mcp_tools") {
        params["permissions"].as_object()[key] = value;
      } else {
        params[key] = value;
      }
    }
    Ran ran;
    const auto started = session->start(params);
    if (!started) {
      ADD_FAILURE() << session->program().stderr_text();
      return ran;
    }
    ran.run_id = std::string(started->at("run_id").as_string());
    ran.conversation_id = std::string(started->at("conversation_id").as_string());
    const auto finished = session->read_until([&](const json::Value& line) {
      act_as_app(line, ran.conversation_id);
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(ran.run_id) &&
             event->at("kind") == json::Value("run.finished");
    }, std::chrono::seconds(120));
    if (!finished) {
      ADD_FAILURE() << session->program().stderr_text();
      return ran;
    }
    ran.status = std::string(finished->at("event").at("data").at("status").as_string());
    // The title request may go out after the run's end; the next run must not take its reply.
    const std::size_t expected = before + batches.size() + 2;
    for (int i = 0; i < 50 && provider.requests().size() < expected; ++i) {
      session->read_until([&](const json::Value&) { return provider.requests().size() >= expected; },
                          std::chrono::milliseconds(100));
    }
    const auto sent = provider.requests();
    if (sent.size() <= before) return ran;
    ran.first_body = sent.at(before).body;
    ran.declared = declared_tools(ran.first_body);
    for (std::size_t i = before; i < sent.size(); ++i) {
      for (const auto& batch : batches) {
        for (const auto& asked : batch) {
          if (auto output = call_output(sent[i].body, asked.call_id)) ran.outputs[asked.call_id] = *output;
        }
      }
    }
    return ran;
  }

  // "title | detail" of the run's Studio activities, in order.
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

  std::vector<json::Value> installed_events() const {
    std::vector<json::Value> out;
    for (const auto& event : session->events_seen()) {
      if (event.at("kind") == json::Value("studio.changed") && event.at("data").as_object().contains("installed")) {
        out.push_back(event.at("data"));
      }
    }
    return out;
  }

  TempDir data;
  TempDir parent;
  TempDir home;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
  fs::path draft_root;
  std::vector<json::Value> preview_requests;
  std::optional<json::Value> publish_approval;
  std::size_t installed_when_asked = 0;
  int approvals = 0;
};

// "group: skipped reason" or "group: passed", for each group of a report, in order.
std::vector<std::string> groups_of(const json::Value& report) {
  std::vector<std::string> out;
  for (const auto& group : report.at("groups").as_array()) {
    std::string line(group.at("group").as_string());
    if (group.at("skipped").is_string()) {
      line += ": skipped " + std::string(group.at("skipped").as_string());
    } else {
      line += group.at("passed") == json::Value(true) ? ": passed" : ": failed " + json::to_string(group);
    }
    out.push_back(std::move(line));
  }
  return out;
}

TEST_F(StudioAgentMakesE2E, TheAgentMakesChecksPublishesAndPreviewsAStudioThatLaterRunsUse) {
  const auto created = result("studio.draft.create", json::Object{{"client_request_id", "r1"},
                                                                  {"name", "  Sổ & \"Ghi\" "},
                                                                  {"parent", parent.path().string()}});
  ASSERT_TRUE(created.is_object() && created.as_object().contains("draft") && created.as_object().contains("project"));
  const auto& project = created.at("project");
  const std::string studio_id(created.at("draft").at("studio_id").as_string());
  EXPECT_EQ(studio_id, expected_studio_id(project.at("id").as_string()));
  draft_root = fs::path(std::string(project.at("root").as_string()));
  const std::string starter_core = read_text(draft_root / "core" / "index.ts");
  const std::string starter_page = read_text(draft_root / "ui" / "index.html");
  ASSERT_FALSE(starter_core.empty());
  ASSERT_FALSE(starter_page.empty());

  const std::string wrong = core_with(kWrongLimit);
  const std::string right = core_with(kRightLimit);
  std::string page = starter_page;
  page.replace(page.find("<ul id=\"items\">"), 0, "<p data-text=\"hint\"></p>\n      ");
  const auto made = run("supervised",
                        {{write_call("w_core", "core/index.ts", wrong, starter_core),
                          write_call("w_migration", "migrations/0002_item_notes.sql", kSecondMigration, std::nullopt),
                          write_call("w_page", "ui/index.html", page, starter_page)},
                         {ModelCall{"c_broken", "studio_check", json::Object{}}},
                         {write_call("w_fix", "core/index.ts", right, wrong)},
                         {ModelCall{"c_passed", "studio_check", json::Object{}}},
                         {ModelCall{"c_publish", "studio_publish", json::Object{}}},
                         {ModelCall{"c_preview", "studio_preview", json::Object{{"width", 100}}}}},
                        json::Object{{"project_id", project.at("id")}});
  ASSERT_EQ(made.status, "completed") << session->program().stderr_text();

  // The run was offered the create-studio skill, already loaded, and the three draft tools.
  for (const auto* name : {"studio_check", "studio_publish", "studio_preview", "write"}) {
    EXPECT_NE(std::find(made.declared.begin(), made.declared.end(), name), made.declared.end()) << name;
  }
  EXPECT_NE(made.first_body.find(kSkillOpening), std::string::npos);
  EXPECT_NE(made.first_body.find("create-studio"), std::string::npos);
  const auto activities = studio_activities(made.run_id);
  EXPECT_EQ(std::count(activities.begin(), activities.end(), "Đã nạp kỹ năng tạo Studio | create-studio"), 1)
      << ::testing::PrintToString(activities);

  // The files tool wrote what the model asked for.
  for (const auto* id : {"w_core", "w_migration", "w_page", "w_fix"}) {
    ASSERT_TRUE(made.outputs.contains(id)) << id;
    EXPECT_EQ(made.outputs.at(id).at("outcome"), json::Value("succeeded")) << json::to_string(made.outputs.at(id));
  }
  EXPECT_EQ(read_text(draft_root / "core" / "index.ts"), right);
  EXPECT_EQ(read_text(draft_root / "migrations" / "0002_item_notes.sql"), kSecondMigration);
  EXPECT_EQ(read_text(draft_root / "ui" / "index.html"), page);

  // The first check: the builder's type error, where the model put it.
  ASSERT_TRUE(made.outputs.contains("c_broken"));
  const auto& broken = data_of(made.outputs.at("c_broken"));
  EXPECT_EQ(broken.at("passed"), json::Value(false)) << json::to_string(broken);
  EXPECT_EQ(broken.at("stage"), json::Value("build")) << json::to_string(broken);
  ASSERT_TRUE(broken.at("errors").is_array() && !broken.at("errors").as_array().empty()) << json::to_string(broken);
  const auto& error = broken.at("errors").at(0);
  EXPECT_EQ(error.at("file"), json::Value("core/index.ts")) << json::to_string(error);
  EXPECT_EQ(error.at("line"), json::Value(kWrongLine)) << json::to_string(error);
  EXPECT_EQ(error.at("column"), json::Value(kWrongColumn)) << json::to_string(error);
  EXPECT_NE(std::string(error.at("message").as_string()).find("not assignable to type 'number'"), std::string::npos)
      << json::to_string(error);

  // The second: every group passes, the core tried in the sandbox, the page left to the preview.
  ASSERT_TRUE(made.outputs.contains("c_passed"));
  const auto& passed = data_of(made.outputs.at("c_passed"));
  EXPECT_EQ(passed.at("passed"), json::Value(true)) << json::to_string(passed);
  ASSERT_TRUE(passed.contains("report")) << json::to_string(passed);
  EXPECT_EQ(groups_of(passed.at("report")),
            (std::vector<std::string>{"manifest: passed", "skills: passed", "data: passed", "core: passed",
                                      "actions: passed", "interface: skipped " + std::string(kInterfaceSkipped)}));

  // Publishing: the person was asked with the publish approval before anything was installed.
  ASSERT_TRUE(publish_approval) << "no approval was asked for studio_publish";
  EXPECT_EQ(installed_when_asked, 0u);
  const auto& asked = publish_approval->as_object();
  EXPECT_EQ(asked.size(), 11u) << json::to_string(asked);
  EXPECT_EQ(asked.at("observation_id"), json::Value("studio_publish"));
  EXPECT_EQ(asked.at("effect"), json::Value("write"));
  EXPECT_EQ(asked.at("driver"), json::Value("mcp"));
  EXPECT_EQ(asked.at("kind"), json::Value("call"));
  EXPECT_EQ(asked.at("target_label"), project.at("name"));
  EXPECT_EQ(asked.at("connection_name"), json::Value("Kovra Studio"));
  EXPECT_EQ(asked.at("arguments"), json::Value(json::Object{{"installed", ""}}));
  EXPECT_EQ(asked.at("value"), json::Value("Cài " + std::string(project.at("name").as_string()) + " lần đầu."));
  ASSERT_TRUE(made.outputs.contains("c_publish"));
  const auto& published = data_of(made.outputs.at("c_publish"));
  EXPECT_EQ(published.at("published"), json::Value(true)) << json::to_string(published);
  const auto events = installed_events();
  ASSERT_EQ(events.size(), 1u);
  const auto install_id = events[0].at("id");
  EXPECT_EQ(events[0], json::Value(json::Object{{"id", install_id}, {"installed", true}}));
  const auto version = json::parse(read_text(draft_root / "studio.json")).value().at("version");
  EXPECT_EQ(published.at("version"), version);
  EXPECT_EQ(published.at("studio"), json::Value(json::Object{{"id", install_id}, {"version", version}}));
  std::optional<json::Value> install;
  const auto listed_studios = result("studio.list", json::Object{});
  for (const auto& item : listed_studios.at("items").as_array()) {
    if (item.at("studio_id") == json::Value(studio_id)) install = item;
  }
  ASSERT_TRUE(install);
  EXPECT_EQ(install->at("id"), install_id);
  EXPECT_EQ(install->at("version"), version);
  EXPECT_EQ(install->at("source"), json::Value(json::Object{{"kind", "draft"}, {"project_id", project.at("id")}}));

  // The preview: the app was asked at the narrowest width, and its rendering reached the model.
  ASSERT_EQ(preview_requests.size(), 1u);
  EXPECT_EQ(preview_requests[0].at("id"), install_id);
  EXPECT_EQ(preview_requests[0].at("width"), json::Value(320));
  EXPECT_EQ(preview_requests[0].at("height"), json::Value(720));
  ASSERT_TRUE(made.outputs.contains("c_preview"));
  const auto& preview = data_of(made.outputs.at("c_preview"));
  ASSERT_TRUE(preview.contains("studio") && preview.contains("console")) << json::to_string(preview);
  EXPECT_EQ(preview.at("studio"), install_id);
  EXPECT_EQ(preview.at("content_type"), json::Value("image/png"));
  EXPECT_EQ(json::to_string(preview.at("console")),
            R"([{"level":"error","message":"boom at app.js:3"},{"level":"warning","message":"slow font"}])");
  bool png_sent = false;
  for (const auto& sent : provider.requests()) png_sent = png_sent || sent.body.find(kPng) != std::string::npos;
  EXPECT_TRUE(png_sent);

  // A later run elsewhere, granted the new Studio's actions, adds a row through MCP.
  const auto tools = result("studio.tools", json::Object{{"id", install_id}});
  ASSERT_TRUE(tools.is_object());
  std::string add_tool;
  for (const auto& view : tools.at("tools").as_array()) {
    if (view.at("name") == json::Value("items.add")) add_tool = std::string(view.at("id").as_string());
  }
  ASSERT_FALSE(add_tool.empty()) << json::to_string(tools);
  const auto used = run("scoped",
                        {{ModelCall{"c_find", "tool_search", json::Object{{"query", add_tool}}}},
                         {ModelCall{"c_add", add_tool, json::Object{{"title", "Sữa"}, {"note", "hai hộp"}}}}},
                        json::Object{{"mcp_tools", tools.at("agent_tool_ids")}});
  ASSERT_EQ(used.status, "completed") << session->program().stderr_text();
  EXPECT_NE(used.conversation_id, made.conversation_id);
  ASSERT_TRUE(used.outputs.contains("c_add"));
  EXPECT_EQ(used.outputs.at("c_add").at("outcome"), json::Value("succeeded"))
      << json::to_string(used.outputs.at("c_add"));

  const auto listed = result("studio.core.invoke",
                             json::Object{{"id", install_id}, {"action", "items.list"}, {"arguments", json::Object{}}});
  ASSERT_TRUE(listed.is_object());
  const auto& items = listed.at("data").at("structuredContent").at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << json::to_string(listed);
  EXPECT_EQ(items[0].at("title"), json::Value("Sữa"));
  EXPECT_EQ(items[0].at("note"), json::Value("hai hộp"));
}

}  // namespace
}  // namespace studio_agent_makes
}  // namespace kovra::e2e
