// Runs in a project's conversations, driven by the loopback model provider: the run works in the
// project's folder and keeps a snapshot of the project, the project cannot move while a run of it
// waits for the person, and a folder replaced by a look-alike refuses the next run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/project_wire.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Must match the whole message of the refused run.start.
constexpr std::string_view kProjectFolderReplaced =
    "Thư mục dự án đã di chuyển hoặc bị thay thế. Chọn lại thư mục trong Dự án.";

// Gives each test its own provider, data directory, runtime and one opened project. Tests queue
// the model's replies first, then start a run and follow its events through the session.
class ProjectRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the first test compares this string with the paths stored in the run's
    // configuration.
    root = fs::canonical(data.path()) / "Project";
    fs::create_directories(root);
    // A real folder to move to, so that a refused relocation is not explained by a missing target.
    fs::create_directories(data.path() / "elsewhere");
    session = std::make_unique<RunSession>(data.path() / "data", provider);
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use session
    // and project unchecked.
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    auto opened = call("project.open", json::Object{{"client_request_id", "open-1"}, {"path", root.string()}});
    ASSERT_TRUE(opened && opened->as_object().contains("result")) << (opened ? json::to_string(*opened) : "");
    project = opened->at("result");
  }

  // Sends under a fresh id and waits for the reply to it. Empty means the send failed or no reply
  // came; an error reply is still returned, so callers look for "result" or read "error"
  // themselves.
  std::optional<json::Value> call(std::string_view method, json::Object params) {
    const std::string id = "call-" + std::to_string(++calls);
    if (!session->program().send(request(id, method, std::move(params)))) return std::nullopt;
    return session->reply_to(id);
  }

  json::Object project_params(const std::string& prompt, const std::string& request_id) {
    auto params = RunSession::start_params(prompt, request_id);
    // Relies on start_params having filled in a settings object; as_object() throws otherwise.
    params["settings"].as_object()["supports_tools"] = true;
    params["project_id"] = project.at("id");
    return params;
  }

  // A run that only answers; its id.
  std::optional<std::string> answered_run(const std::string& request_id) {
    // Both replies are queued before the start, since the run asks for them on its own: one for
    // the answer, one for the conversation's title.
    provider.push(FakeReply::events(answer_frames("resp_" + request_id, {"Done."})));
    provider.push(FakeReply::events(answer_frames("title_" + request_id, {R"({\"title\":\"Note\"})"})));
    auto started = session->start(project_params("Look around", request_id));
    if (!started) return std::nullopt;
    const std::string run_id(started->at("run_id").as_string());
    // Waiting for the end keeps runs from overlapping, so the next call does not queue replies
    // while this one is still using its own.
    if (!session->event_of(run_id, "run.finished")) return std::nullopt;
    return run_id;
  }

  // Members are destroyed in reverse order, so the session goes before the directory it works in
  // and the provider it was built with.
  FakeProvider provider;
  TempDir data;
  fs::path root;
  json::Value project;
  std::unique_ptr<RunSession> session;
  int calls = 0;
};

// Holds one run at its approval, tries to move the project meanwhile, then approves and checks
// both the written file and the stored configuration.
TEST_F(ProjectRuns, ARunWorksInTheProjectFolderWhichCannotMoveWhileItWaits) {
  const json::Value write = json::Object{{"path", "note.txt"}, {"expected_hash", nullptr}, {"content", "hello"}};
  // The run needs three replies: the write call that will wait for approval, the closing answer
  // once the tool has run, and the title.
  provider.push(FakeReply::events(call_frames("resp_w", {{"call_1", "write", write}})));
  provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Note\"})"})));
  auto started = session->start(project_params("Write a note", std::string(kFirstRequest)));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  const std::string conversation_id(started->at("conversation_id").as_string());
  // Without this wait the relocation could arrive before the run is held up, and the test would
  // depend on timing.
  ASSERT_TRUE(session->event_of(run_id, "approval.required")) << session->program().stderr_text();

  // The target exists and revision 1 is current, which leaves the waiting run as the reason for
  // refusal.
  auto busy = call("project.relocate", json::Object{{"id", project.at("id")},
                                                    {"expected_revision", 1},
                                                    {"client_request_id", "move-1"},
                                                    {"path", (data.path() / "elsewhere").string()}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->at("error").at("code"), json::Value("project_busy"));

  auto execution = call("conversation.execution", json::Object{{"id", conversation_id}});
  ASSERT_TRUE(execution && execution->as_object().contains("result"));
  // The approval's id is read from the conversation's execution state, not from the event awaited
  // above.
  const auto& approval = execution->at("result").at("approval");
  ASSERT_TRUE(approval.is_object());
  auto resolved = call("approval.resolve", json::Object{{"approval_id", approval.at("id")},
                                                        {"approved", true},
                                                        {"remember", nullptr}});
  ASSERT_TRUE(resolved && resolved->as_object().contains("result"));
  // The file is read only after the run has ended, as the approval's reply alone does not show
  // that the write is done.
  ASSERT_TRUE(session->event_of(run_id, "run.finished"));
  // The relative path landed in the project's folder, the run's only root.
  std::ifstream note(root / "note.txt");
  // Reads to the end of the file. A missing file yields an empty string and fails here too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "hello");

  // Ends the session before its database is opened directly.
  session.reset();
  // Expects exactly one row, with the root as both workspace and working directory, followed by
  // the project id.
  EXPECT_EQ(stored_rows(data.path() / "data",
                        "SELECT json_extract(payload,'$.permissions.workspace'),"
                        "json_extract(payload,'$.permissions.working_directory'),"
                        "json_extract(payload,'$.project.id') FROM run_configurations"),
            (std::vector<std::string>{root.string() + "|" + root.string() + "|" +
                                      std::string(project.at("id").as_string())}));
}

// Two runs on an unchanged project, a rename, a third run, then a fourth refused because of its
// folder. The stored snapshots are compared at the end, in that order.
TEST_F(ProjectRuns, TheSnapshotFollowsChangesButNotRunStartsAndALookAlikeFolderIsRefused) {
  ASSERT_TRUE(answered_run(std::string(kFirstRequest)));
  ASSERT_TRUE(answered_run(std::string(kSecondRequest)));
  // Each run start reopened the project, which the snapshot leaves out.
  auto reopened = call("project.get", json::Object{{"id", project.at("id")}});
  ASSERT_TRUE(reopened && reopened->as_object().contains("result"));
  EXPECT_NE(reopened->at("result").at("last_opened_at"), project.at("last_opened_at"));
  // Revision 1 is still accepted after two runs, so starting a run does not raise it.
  auto renamed = call("project.update", json::Object{{"id", project.at("id")},
                                                     {"expected_revision", 1},
                                                     {"client_request_id", "rename-1"},
                                                     {"name", "Renamed"}});
  ASSERT_TRUE(renamed && renamed->as_object().contains("result")) << json::to_string(*renamed);
  ASSERT_TRUE(answered_run("2c5ea4c0-4067-4b59-a8f5-6a0b1b6c4f10"));

  // Another folder of the same name in the same place is not the project's folder.
  fs::rename(root, data.path() / "Project.old");
  // The original is renamed, not deleted, so both folders exist at once and the new one is
  // certainly a different directory under the old path.
  fs::create_directories(root);
  auto refused_params = project_params("Look again", "3d6fb5d1-5178-4c6a-b906-7b1c2c7d5021");
  // Sent by hand because the test needs the error reply itself. No model replies are queued, as
  // the run is expected to be refused first.
  session->program().send(request("refused", "run.start", refused_params));
  auto refused = session->reply_to("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error").at("message"), json::Value(kProjectFolderReplaced));

  session.reset();
  // Ordering by rowid puts the rows in the order of the runs, which the indexes below depend on.
  auto hashes = stored_rows(data.path() / "data",
                            "SELECT json_extract(payload,'$.project.snapshot_hash'),"
                            "json_extract(payload,'$.project.name') FROM run_configurations ORDER BY rowid");
  // Three, not four: the refused run must leave no configuration behind.
  ASSERT_EQ(hashes.size(), 3u);
  // Compares hash and name together; the reopening between these two runs must change neither.
  EXPECT_EQ(hashes[0], hashes[1]);
  // Only the first 64 characters, the hash, are compared, so the new name alone cannot satisfy
  // this. The bar sits at index 64 and the name starts at 65.
  EXPECT_NE(hashes[1].substr(0, 64), hashes[2].substr(0, 64));
  EXPECT_EQ(hashes[2].substr(65), "Renamed");
  // Guards the fixed offsets used above: 64 for the hash, 1 for the bar and 7 for "Project" make
  // 72.
  EXPECT_EQ(hashes[0].size(), 64u + 1 + std::string("Project").size());
}

}  // namespace
}  // namespace kovra::e2e
