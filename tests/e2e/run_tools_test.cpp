// Whole runs whose model calls the tools every real run is given: the history tools over an
// earlier request of the conversation, the skill tools over an installed skill, and the files
// tool over a file attached to the message. The loopback provider plays the model: each answer
// is scripted, and an answer that depends on a tool's result is made from the request carrying it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/run_session.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/sqlite.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// A run start whose model may call tools.
json::Object tool_params(const std::string& prompt, std::string_view request_id) {
  auto params = RunSession::start_params(prompt, std::string(request_id));
  params["settings"].as_object()["supports_tools"] = true;
  return params;
}

FakeReply calls(const std::string& response_id, std::vector<ModelCall> asked) {
  return FakeReply::events(call_frames(response_id, asked));
}

FakeReply text_reply(const std::string& response_id, const std::string& text) {
  return FakeReply::events(answer_frames(response_id, {text}));
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The run's event records of `kind`, in the order they came.
std::vector<json::Object> events_of(const RunSession& session, const std::string& run_id, std::string_view kind) {
  std::vector<json::Object> out;
  for (const auto& event : session.events_seen()) {
    if (event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value(kind)) out.push_back(event);
  }
  return out;
}

class ToolsWire : public ::testing::Test {
 protected:
  void start_session() {
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  // Starts the run and waits for its end; answers the start's result.
  json::Object run_to_end(const json::Object& params, std::string_view status = "completed") {
    auto started = session->start(params);
    EXPECT_TRUE(started);
    if (!started) return {};
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session->event_of(run_id, "run.finished");
    EXPECT_TRUE(finished) << session->program().stderr_text();
    if (finished) {
      EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value(status));
    }
    return *started;
  }

  // The provider's requests of the run, in order (titles have no tools declared).
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : provider.requests()) out.push_back(request.body);
    return out;
  }

  FakeProvider provider;
  TempDir data;
  std::unique_ptr<RunSession> session;
};

TEST_F(ToolsWire, HistoryToolsFindAnEarlierRequestPageByPageAndReadIt) {
  start_session();
  provider.push(text_reply("resp_1", "Noted: zanzibar."));
  provider.push(text_reply("resp_t", R"({\"title\":\"Word\"})"));
  const auto first = run_to_end(tool_params("Remember the word zanzibar for later", kFirstRequest));
  ASSERT_FALSE(first.empty());
  // The title of the first request is made before the next run asks anything of the model.
  ASSERT_TRUE(session->read_until([](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind") == json::Value("conversation.changed");
  }));

  // The model looks the word up one hit at a time, follows the cursor, then reads the hit that is
  // the person's request through its read_with.
  const json::Value search = parse(R"({"query":"zanzibar","limit":1})");
  provider.push(calls("resp_2", {{"call_1", "conversation_search", search}}));
  provider.push([search](const RecordedRequest& request) {
    auto found = call_output(request.body, "call_1");
    auto next = search;
    if (found) next.as_object()["cursor"] = found->at("data").at("next_cursor");
    return calls("resp_3", {{"call_2", "conversation_search", next}});
  });
  provider.push([](const RecordedRequest& request) {
    json::Value read_with = json::Object{{"sequence", 0}};
    for (const char* call : {"call_1", "call_2"}) {
      auto found = call_output(request.body, call);
      if (!found) continue;
      const auto& hit = found->at("data").at("entries").at(0);
      if (std::string_view(hit.at("excerpt").as_string()).find("Remember") != std::string_view::npos) {
        read_with = hit.at("read_with");
      }
    }
    return calls("resp_4", {{"call_3", "conversation_read", read_with}});
  });
  provider.push(text_reply("resp_5", "The word was zanzibar."));
  auto params = tool_params("Which word did I ask you to remember?", kSecondRequest);
  params["conversation_id"] = first.at("conversation_id");
  const auto second = run_to_end(params);
  ASSERT_FALSE(second.empty());
  const std::string run_id(second.at("run_id").as_string());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  // The history tools were offered to the model; with no application tools to load, tool_search
  // was not.
  const auto offered = declared_tools(sent[2]);
  EXPECT_TRUE(has(offered, "conversation_search") && has(offered, "conversation_read")) << sent[2];
  EXPECT_FALSE(has(offered, "tool_search")) << sent[2];

  // Two pages of one hit each: the request and the answer that hold the word, then no more.
  const auto page_1 = call_output(sent[3], "call_1");
  const auto page_2 = call_output(sent[4], "call_2");
  ASSERT_TRUE(page_1 && page_2) << sent[4];
  for (const auto* page : {&*page_1, &*page_2}) {
    EXPECT_EQ(page->at("outcome"), json::Value("succeeded"));
    EXPECT_EQ(page->at("evidence"),
              parse(R"({"scope":"current_conversation","historical":true,"authorizes_input":false})"));
    ASSERT_EQ(page->at("data").at("entries").as_array().size(), 1u) << json::to_string(*page);
    const auto& hit = page->at("data").at("entries").at(0).as_object();
    EXPECT_EQ(hit.at("source"), json::Value("journal"));
    EXPECT_NE(std::string_view(hit.at("excerpt").as_string()).find("zanzibar"), std::string_view::npos);
    EXPECT_EQ(hit.at("read_with").at("sequence"), hit.at("sequence"));
  }
  EXPECT_TRUE(page_1->at("data").at("next_cursor").is_string());
  EXPECT_TRUE(page_2->at("data").at("next_cursor").is_null());
  EXPECT_NE(page_1->at("data").at("entries").at(0).at("sequence"),
            page_2->at("data").at("entries").at(0).at("sequence"));

  // The read gives the original request as historical evidence.
  const auto read = call_output(sent[5], "call_3");
  ASSERT_TRUE(read) << sent[5];
  EXPECT_EQ(read->at("outcome"), json::Value("succeeded")) << json::to_string(*read);
  const std::string entry = json::to_string(read->at("data"));
  EXPECT_NE(entry.find("Remember the word zanzibar for later"), std::string::npos) << entry;

  // Each call is announced with its query and finished with its outcome.
  const auto started = events_of(*session, run_id, "tool.started");
  const auto finished = events_of(*session, run_id, "tool.finished");
  ASSERT_EQ(started.size(), 3u);
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(started[0].at("data").at("tool"), json::Value("conversation_search"));
  EXPECT_EQ(started[0].at("data").at("history_query"), search);
  EXPECT_EQ(started[2].at("data").at("tool"), json::Value("conversation_read"));
  for (const auto& event : finished) EXPECT_EQ(event.at("data").at("outcome"), json::Value("succeeded"));
}

// An installed, enabled skill of the person's: written into the state database (made by a first
// start of the program) while the program is stopped, as an installation leaves it.
void install_skill(const std::filesystem::path& data_dir) {
  {
    RuntimeProcess first;
    ASSERT_TRUE(first.send(request("init", "runtime.init", init_params(data_dir))));
    ASSERT_TRUE(first.read_reply());
    first.close_input();
    ASSERT_TRUE(first.wait_exit());
  }
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  auto revision = agent_skills::SkillRevision::from_files(
      "local", "tidy-notes", "",
      {{"SKILL.md", "---\nname: tidy-notes\ndescription: Tidy a folder of notes.\n---\nSort the notes by date.\n"},
       {"scripts/sort.sh", "ls -t\n"}});
  ASSERT_TRUE(revision) << revision.error().message;
  ASSERT_TRUE(agent_skills::sqlite::install(*db, "desktop", *revision));
  ASSERT_TRUE(agent_skills::sqlite::set_enabled(*db, "desktop", revision->descriptor.id, true));
}

// Whether no run's folder is left under skill-runtime (the root itself may stay).
bool skill_runtime_empty(const std::filesystem::path& data_dir) {
  const auto root = data_dir / "skill-runtime";
  return !std::filesystem::exists(root) || std::filesystem::is_empty(root);
}

TEST_F(ToolsWire, InstalledSkillIsOfferedAndLoadedIntoTheRunFolder) {
  install_skill(data.path());
  start_session();

  std::string skill_id;
  provider.push([&skill_id](const RecordedRequest& request) {
    // The model picks the skill from the catalogue its request carries.
    const std::string body = request.body;
    const auto at = body.find("local:");
    if (at != std::string::npos) skill_id = body.substr(at, body.find('\\', at) - at);
    return calls("resp_1", {{"call_1", "skill_load", json::Object{{"skill_id", skill_id}}}});
  });
  // While the run goes on, its copy of the skill is there for its processes to read.
  std::string skill_text;
  bool script_there = false;
  provider.push([&](const RecordedRequest& request) {
    const auto loaded = call_output(request.body, "call_1");
    if (loaded && loaded->at("data").as_object().contains("host_resource_roots")) {
      const std::filesystem::path folder(std::string(loaded->at("data").at("host_resource_roots").at(0).as_string()));
      std::ifstream skill(folder / "SKILL.md");
      skill_text.assign(std::istreambuf_iterator<char>(skill), std::istreambuf_iterator<char>());
      script_there = std::filesystem::is_regular_file(folder / "scripts" / "sort.sh");
    }
    return text_reply("resp_2", "Notes sorted.");
  });
  provider.push(text_reply("resp_t", R"({\"title\":\"Notes\"})"));
  const auto started = run_to_end(tool_params("Tidy my notes", kFirstRequest));
  ASSERT_FALSE(started.empty());
  const std::string run_id(started.at("run_id").as_string());

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(skill_id, "local:tidy-notes") << sent[0];
  // The first request's skill context lists the skill, and the skill tools are offered.
  EXPECT_NE(sent[0].find("Available Agent Skills (host-scoped"), std::string::npos) << sent[0];
  const auto offered = declared_tools(sent[0]);
  for (const char* tool : {"skill_list", "skill_load", "skill_read", "skill_unload"})
    EXPECT_TRUE(has(offered, tool)) << tool;

  // The load answers with the run's copy of the skill, and the next request carries its instructions.
  const auto loaded = call_output(sent[1], "call_1");
  ASSERT_TRUE(loaded) << sent[1];
  EXPECT_EQ(loaded->at("outcome"), json::Value("succeeded")) << json::to_string(*loaded);
  EXPECT_EQ(loaded->at("evidence"), parse(R"({"kind":"skill_context","grants_authority":false})"));
  const auto& data_loaded = loaded->at("data").as_object();
  EXPECT_EQ(data_loaded.at("skill_id"), json::Value("local:tidy-notes"));
  EXPECT_EQ(data_loaded.at("loaded"), json::Value(true));
  EXPECT_NE(json::to_string(data_loaded.at("instructions")).find("Sort the notes by date."), std::string::npos)
      << json::to_string(*loaded);
  const auto& roots = data_loaded.at("host_resource_roots").as_array();
  ASSERT_EQ(roots.size(), 1u);
  const std::filesystem::path folder(std::string(roots.at(0).as_string()));
  EXPECT_EQ(folder.parent_path().parent_path(), data.path() / "skill-runtime");
  EXPECT_NE(skill_text.find("Sort the notes by date."), std::string::npos) << folder;
  EXPECT_TRUE(script_there);
  // The run's end took its copy away: nothing of it is left under skill-runtime.
  EXPECT_FALSE(std::filesystem::exists(folder.parent_path())) << folder;
  EXPECT_TRUE(skill_runtime_empty(data.path()));

  const auto finished = events_of(*session, run_id, "tool.finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("data").at("tool"), json::Value("skill_load"));
  EXPECT_EQ(finished[0].at("data").at("outcome"), json::Value("succeeded"));
}

TEST_F(ToolsWire, ACancelledRunLeavesNoSkillFolder) {
  install_skill(data.path());
  start_session();

  provider.push(calls("resp_1", {{"call_1", "skill_load", json::Object{{"skill_id", "local:tidy-notes"}}}}));
  // The model's next answer never ends: the person stops the run while it waits.
  auto stalled = FakeReply::events(
      {R"({"type":"response.created","response":{"id":"resp_2","status":"in_progress","output":[]}})"});
  stalled.ending = FakeReply::Ending::stall;
  provider.push(std::move(stalled));
  auto started = session->start(tool_params("Tidy my notes", kFirstRequest));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const auto loaded = session->read_until([&](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("run_id") == json::Value(run_id) &&
           event->at("kind") == json::Value("tool.finished");
  });
  ASSERT_TRUE(loaded) << session->program().stderr_text();
  ASSERT_EQ(loaded->at("event").at("data").at("outcome"), json::Value("succeeded"));
  EXPECT_FALSE(skill_runtime_empty(data.path()));

  ASSERT_TRUE(session->program().send(request("stop", "run.cancel", json::Object{{"run_id", run_id}})));
  const auto finished = session->event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("cancelled"));
  EXPECT_EQ(finished->at("event").at("data").at("cleanup_pending"), json::Value(false));
  EXPECT_TRUE(skill_runtime_empty(data.path()));
}

TEST_F(ToolsWire, AttachedFileIsReadThroughItsOwnWorkspace) {
  const auto folder = std::filesystem::canonical(data.path()) / "attached";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.txt") << "Quarterly figures: 42\n";
  std::ofstream(folder / "other.txt") << "Not attached\n";
  const std::string attached = (folder / "report.txt").string();
  start_session();

  // A read of the attached file succeeds; a listing of it (a file attachment is read, not
  // searched) and a read of its unattached neighbour are refused, as failed reads.
  struct Case {
    std::string tool;
    std::string path;
    std::string outcome;
    std::string shown;  // what the call's result shows
  };
  const std::vector<Case> cases = {
      {"read", attached, "succeeded", "Quarterly figures: 42"},
      {"list", attached, "failed", R"("code":"file_read_failed")"},
      {"read", (folder / "other.txt").string(), "failed", R"("code":"file_read_failed")"},
  };
  std::vector<ModelCall> asked;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asked.push_back({"call_" + std::to_string(i), cases[i].tool, json::Object{{"path", cases[i].path}}});
  }
  provider.push(calls("resp_1", asked));
  provider.push(text_reply("resp_2", "The figure is 42."));
  provider.push(text_reply("resp_t", R"({\"title\":\"Report\"})"));
  auto params = tool_params("What does the report say?", kFirstRequest);
  json::Object attachment{{"path", attached}, {"name", "report.txt"}, {"kind", "file"}};
  params["permissions"].as_object()["attachments"] = json::Array{attachment};
  const auto started = run_to_end(params);
  ASSERT_FALSE(started.empty());

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 2u);
  // Attachments alone give the reading tools and no changing one.
  const auto offered = declared_tools(sent[0]);
  for (const char* tool : {"read", "list", "find", "search"}) EXPECT_TRUE(has(offered, tool)) << tool;
  for (const char* tool : {"edit", "write", "archive_create"}) EXPECT_FALSE(has(offered, tool)) << tool;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto output = call_output(sent[1], "call_" + std::to_string(i));
    ASSERT_TRUE(output) << cases[i].tool;
    const std::string text = json::to_string(*output);
    EXPECT_EQ(output->at("outcome"), json::Value(cases[i].outcome)) << cases[i].tool << " " << cases[i].path;
    EXPECT_NE(text.find(cases[i].shown), std::string::npos) << cases[i].tool << " " << cases[i].path << ": " << text;
  }
  const auto finished = events_of(*session, std::string(started.at("run_id").as_string()), "tool.finished");
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(finished[i].at("data").at("tool"), json::Value(cases[i].tool));
    EXPECT_EQ(finished[i].at("data").at("outcome"), json::Value(cases[i].outcome));
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The runtime's own folder inside the granted one: the model's reads of the browser bridge's token
// file and of the log are refused as outside the workspace, as a `..` path is, while the rest of
// the folder reads as before; nothing of those files reaches the model.
TEST_F(ToolsWire, TheRuntimesOwnFolderInTheWorkspaceIsOutsideIt) {
  const auto workspace = std::filesystem::canonical(data.path()) / "project";
  const auto data_dir = workspace / "state";
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "plan.txt") << "Plan: ship it\n";
  session = std::make_unique<RunSession>(data_dir, provider);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  const auto token_file = data_dir / "bridge" / "extension.json";
  const auto log_file = data_dir / "logs" / "runtime.log";
  ASSERT_TRUE(std::filesystem::is_regular_file(token_file));
  ASSERT_TRUE(std::filesystem::is_regular_file(log_file));
  const std::string token = std::string(parse(file_text(token_file)).at("token").as_string());
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {token_file.string(), "failed"},
      {"state/logs/runtime.log", "failed"},
      {"plan.txt", "succeeded"},
      {"../project/state/bridge/extension.json", "failed"},  // the refusal the path rule gives
  };
  std::vector<ModelCall> asked;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asked.push_back({"call_" + std::to_string(i), "read", json::Object{{"path", cases[i].path}}});
  }
  provider.push(calls("resp_1", asked));
  provider.push(text_reply("resp_2", "Done."));
  provider.push(text_reply("resp_t", R"({\"title\":\"Plan\"})"));
  auto params = tool_params("Read the files", kFirstRequest);
  params["permissions"].as_object()["workspace"] = workspace.string();
  const auto started = run_to_end(params);
  ASSERT_FALSE(started.empty());

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto output = call_output(sent[1], "call_" + std::to_string(i));
    ASSERT_TRUE(output) << cases[i].path;
    shown.push_back(json::to_string(*output));
    EXPECT_EQ(output->at("outcome"), json::Value(cases[i].outcome)) << cases[i].path << ": " << shown.back();
  }
  EXPECT_NE(shown[2].find("Plan: ship it"), std::string::npos) << shown[2];
  // The data folder's refusals are the path rule's own, word for word.
  EXPECT_EQ(shown[0], shown[3]);
  EXPECT_EQ(shown[1], shown[3]);
  for (const auto& body : sent) EXPECT_EQ(body.find(token), std::string::npos);
  const auto finished = events_of(*session, std::string(started.at("run_id").as_string()), "tool.finished");
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(finished[i].at("data").at("outcome"), json::Value(cases[i].outcome)) << cases[i].path;
  }
}

}  // namespace
}  // namespace kovra::e2e
