// The skill methods over stdio against the real program: a folder imported, listed, enabled,
// carried by a run's request and removed; a trusted project's skills; the app's system skills;
// and skills inspected, installed and updated from a git server on loopback, with a slow fetch
// cancelled.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/machine_processes.hpp"
#include "e2e/run_session.hpp"
#include "kovra/agent_skills/records.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "support/fake_provider.hpp"
#include "support/git_peer.hpp"

namespace kovra::e2e {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// The name and description go into the header unquoted, so pass plain one-line text. The body
// after the closing dashes is what `skill.get` later answers as `instructions`, so the import test
// fails if this text changes alone.
std::string skill_md(std::string_view name, std::string_view description = "Does things.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\nDo the thing carefully.\n";
}

// Parent folders are made as needed, so a test can write a deep path such as `scripts/sort.sh` in
// one call. A file already at the path is replaced.
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One program on a data folder, with a counter for request ids.
class Program {
 public:
  // Starts the process and does the `runtime.init` exchange before returning. The constructor
  // records no test failure itself, so a test asserts `ready()` before its first call.
  explicit Program(const std::filesystem::path& data, std::vector<std::string> env = {}, std::string program = {})
      : process_(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::move(env), std::move(program))) {
    // The first reply read is taken as the answer to `init` without comparing ids, as no other
    // request has been sent yet. If the send fails, `&&` skips the read and its wait.
    ready_ = process_->send(request("init", "runtime.init", init_params(data))) && answered(process_->read_reply());
  }
  bool ready() const { return ready_; }
  RuntimeProcess& process() { return *process_; }

  // The reply to one request (events in between are skipped).
  json::Value call(std::string_view method, json::Object params) {
    // Ids run `r1`, `r2` and so on, and never equal the `init` of the constructor.
    const std::string id = "r" + std::to_string(++next_);
    if (!process_->send(request(id, method, json::Value(std::move(params))))) return nullptr;
    // The 60 s apply to each line, not to the whole call: every event that arrives starts a new
    // wait. When no line comes, the loop ends and the caller gets null.
    while (auto line = process_->read_reply(60s)) {
      // A line with another id is dropped for good, so requests must be made one at a time: a
      // second one in flight could lose its reply here.
      if (const auto* object = line->if_object();
          object && object->contains("id") && object->at("id") == json::Value(id)) {
        return *line;
      }
    }
    return nullptr;
  }
  // Records a failure and answers null when the reply is an error or never came. It uses EXPECT
  // because gtest's ASSERT macros can't be used in a function that returns a value, so the test
  // goes on after the failure.
  json::Value result(std::string_view method, json::Object params) {
    auto reply = call(method, std::move(params));
    EXPECT_TRUE(reply.is_object() && reply.as_object().contains("result")) << method << " " << json::to_string(reply);
    return reply.is_object() && reply.as_object().contains("result") ? reply.at("result") : json::Value(nullptr);
  }
  // Records no failure itself: a reply without an error becomes the text "no error: ..." and the
  // caller's comparison then fails with the whole reply in its message.
  std::string error(std::string_view method, json::Object params) {
    auto reply = call(method, std::move(params));
    if (!reply.is_object() || !reply.as_object().contains("error")) return "no error: " + json::to_string(reply);
    return std::string(reply.at("error").at("message").as_string());
  }
  void end() {
    // The closed input is the signal to end; the runtime then gets up to 20 s to exit. Its exit
    // status isn't looked at here.
    process_->close_input();
    process_->wait_exit(20s);
  }

 private:
  // No reply in time, a line that isn't an object and an error reply all count as not answered.
  static bool answered(const std::optional<json::Value>& reply) {
    return reply && reply->is_object() && reply->as_object().contains("result");
  }
  std::unique_ptr<RuntimeProcess> process_;
  int next_ = 0;
  bool ready_ = false;
};

// The listed skill ids but the runtime's own built-in one.
std::vector<std::string> listed_ids(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& item : list.at("items").as_array()) {
    std::string id(item.at("descriptor").at("id").as_string());
    // The built-in skill is left out so that tests can compare the whole list with just the skills
    // they added. The order of the reply is kept.
    if (!id.starts_with("builtin:")) ids.push_back(std::move(id));
  }
  return ids;
}

TEST(SkillWire, ImportedFolderIsListedEnabledCarriedByARunAndRemoved) {
  TempDir data;
  FakeProvider provider;
  const auto folder = std::filesystem::canonical(data.path()) / "imports" / "tidy-notes";
  put(folder / "SKILL.md", skill_md("tidy-notes", "Tidy a folder of notes."));
  put(folder / "scripts" / "sort.sh", "ls -t\n");
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  auto& program = session.program();
  int next = 0;
  // Answers the whole reply, so one helper serves both the expected results and the expected
  // errors below; null stands for no reply. It reads through the session, which also collects the
  // events of the run started later.
  auto call = [&](std::string_view method, json::Object params) {
    const std::string id = "s" + std::to_string(++next);
    program.send(request(id, method, json::Value(std::move(params))));
    auto reply = session.reply_to(id);
    return reply ? *reply : json::Value(nullptr);
  };

  // The same folder is imported twice, first by a path that goes through `..` and then directly.
  // Both must give one id, and the list below must hold it once.
  auto imported = call("skill.import", json::Object{{"path", (folder / ".." / "tidy-notes").string()}});
  ASSERT_TRUE(imported.as_object().contains("result")) << json::to_string(imported);
  const std::string id(imported.at("result").at("descriptor").at("id").as_string());
  EXPECT_TRUE(id.starts_with("local:")) << id;
  auto again = call("skill.import", json::Object{{"path", folder.string()}});
  EXPECT_EQ(again.at("result").at("descriptor").at("id"), json::Value(id));

  auto list = call("skill.list", json::Object{});
  EXPECT_EQ(listed_ids(list.at("result")), std::vector<std::string>{id});
  EXPECT_EQ(list.at("result").at("next_cursor"), json::Value(nullptr));
  // The upper-case query finds `tidy-notes`, so the search ignores case.
  EXPECT_EQ(listed_ids(call("skill.list", json::Object{{"query", "TIDY"}}).at("result")).size(), 1u);
  EXPECT_TRUE(listed_ids(call("skill.list", json::Object{{"query", "absent"}}).at("result")).empty());
  // This has to come before the run: the catalogue checked further down carries enabled skills.
  EXPECT_EQ(call("skill.enable", json::Object{{"skill_id", id}, {"enabled", true}}).at("result"),
            json::Value(json::Object{{"saved", true}}));
  auto got = call("skill.get", json::Object{{"skill_id", id}});
  EXPECT_EQ(got.at("result").at("instructions"), json::Value("Do the thing carefully.\n"));
  // The two resources match the two files written above, `SKILL.md` and `scripts/sort.sh`.
  EXPECT_EQ(got.at("result").at("resources").as_array().size(), 2u);
  EXPECT_EQ(call("skill.get", json::Object{{"skill_id", "cloud:x"}}).at("error").at("message"),
            json::Value("skill_unavailable"));
  const auto managed = call("skill.remove", json::Object{{"skill_id", "builtin:create-studio"}});
  EXPECT_EQ(managed.at("error"), parse(R"({"code":"RUNTIME_ERROR","message":"skill_builtin_managed"})"));
  // No studio skill was added in this test, yet the error names the managed kind and not a missing
  // skill: the form of the id is enough for the refusal.
  EXPECT_EQ(call("skill.update", json::Object{{"skill_id", "studio-x:y"}}).at("error").at("message"),
            json::Value("skill_studio_managed"));
  // The id is valid here; the unknown key `extra` alone makes the parameters unacceptable.
  EXPECT_EQ(call("skill.get", json::Object{{"skill_id", id}, {"extra", 1}}).at("error").at("message"),
            json::Value("Thông tin gửi tới runtime chưa hợp lệ."));

  // A run's first model request carries the enabled skill in its catalogue.
  provider.push(FakeReply::events(answer_frames("resp_1", {"Done."})));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Notes\"})"})));
  auto params = RunSession::start_params("Tidy my notes", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session.start(params);
  ASSERT_TRUE(started);
  const std::string run_id(started->at("run_id").as_string());
  // Waiting for the end of the run means its model requests are recorded before they are read, and
  // the skill isn't removed under a run still going.
  ASSERT_TRUE(session.event_of(run_id, "run.finished"));
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  // The first recorded request is the one checked, so the skill must be offered from the start of
  // the run, by id as well as by description.
  EXPECT_NE(requests[0].body.find(id), std::string::npos);
  EXPECT_NE(requests[0].body.find("Tidy a folder of notes."), std::string::npos);

  EXPECT_EQ(call("skill.remove", json::Object{{"skill_id", id}}).at("result"),
            json::Value(json::Object{{"removed", true}}));
  EXPECT_TRUE(listed_ids(call("skill.list", json::Object{}).at("result")).empty());
  // Removing a skill that is already gone answers the same as the first removal, so a caller may
  // repeat it.
  EXPECT_EQ(call("skill.remove", json::Object{{"skill_id", id}}).at("result"),
            json::Value(json::Object{{"removed", true}}));
}

TEST(SkillWire, SystemSkillsAreInstalledOnceAndRefusedWhenNotTheirs) {
  TempDir data;
  Program program(data.path());
  ASSERT_TRUE(program.ready());
  // Builds a one-file revision with the runtime's own record type and turns it into JSON, so the
  // request has the shape that type writes. Both versions are quoted in the header to stay
  // strings.
  auto system = [](std::string_view name, std::string_view version, std::string_view minimum) {
    const std::string md = "---\nname: " + std::string(name) +
                           "\ndescription: A system skill.\nmetadata:\n  kovra-version: \"" + std::string(version) +
                           "\"\n  kovra-min-desktop: \"" + std::string(minimum) + "\"\n---\nBody.\n";
    auto revision = agent_skills::SkillRevision::from_files("system", name, "", {{"SKILL.md", md}});
    return json::parse(revision->to_json()).value();
  };
  // Three outcomes in one request: `helper` is installed, `later` asks for desktop 0.5.0 and
  // appears in neither list of the reply, and the plain string is refused with a null id because
  // it has none to report.
  json::Array skills{system("helper", "3", "0.4.9"), system("later", "1", "0.5.0"), json::Value("not a skill")};
  auto reply = program.result("skills.system", json::Object{{"skills", skills}});
  // The error text is copied from the reply itself, so this pins the shape and the entries of the
  // answer but not the wording of the refusal.
  EXPECT_EQ(json::to_string(reply),
            R"({"installed":[{"id":"system:helper","version":3}],"refused":[{"id":null,"error":)" +
                json::to_string(reply.at("refused").at(0).at("error")) + "}]}");
  // The same version 3 sent again installs nothing, and the skill stays listed once.
  reply = program.result("skills.system", json::Object{{"skills", json::Array{system("helper", "3", "0.4.9")}}});
  EXPECT_TRUE(reply.at("installed").as_array().empty());
  EXPECT_EQ(listed_ids(program.result("skill.list", json::Object{})), std::vector<std::string>{"system:helper"});
  program.end();
}

// A project row written while the program is stopped, as the project methods leave one.
void add_project(const std::filesystem::path& data, const std::string& id, const std::filesystem::path& root) {
  // The runtime must have run on this folder before, since the insert below expects the `projects`
  // table to exist. A failed ASSERT leaves this helper alone; the calling test still goes on.
  auto db = sqlite::Database::open((data / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  // The key is set before the first statement, so the insert runs on the database already opened
  // with it.
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  // Device and inode say which folder this is, whatever its path. The trust test relies on that
  // when it puts another folder at the same path.
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  json::Object project{{"id", id},
                       {"name", "Project"},
                       {"root", root.string()},
                       {"directory_identity",
                        json::Object{{"device", static_cast<std::uint64_t>(st.st_dev)},
                                     {"inode", static_cast<std::uint64_t>(st.st_ino)}}},
                       {"archived", false}};
  const std::string payload = json::to_string(project);
  // The id and root stand both in their own columns and in the payload, so change them together.
  // The view of `root.string()` points into a temporary that lives until this statement ends.
  ASSERT_TRUE(sqlite::exec(*db, "INSERT INTO projects(id,root,payload,search_name) VALUES(?1,?2,?3,?4)",
                           std::string_view(id), std::string_view(root.string()), std::string_view(payload),
                           std::string_view("project")));
}

TEST(SkillWire, ProjectSkillsAreOfferedOnlyWhileTheFolderIsTrusted) {
  TempDir data;
  const auto root = std::filesystem::canonical(data.path()) / "project";
  put(root / ".agents" / "skills" / "deploy" / "SKILL.md", skill_md("deploy"));
  {
    // This first start creates the database. It is ended before the row is added, so the row isn't
    // written under a running program.
    Program first(data.path());
    ASSERT_TRUE(first.ready());
    first.end();
  }
  add_project(data.path(), "p1", root);
  Program program(data.path());
  ASSERT_TRUE(program.ready());
  const json::Object context{{"context", json::Object{{"project_id", "p1"}}}};
  auto list = program.result("skill.list", context);
  // An untrusted project gives an empty list but isn't reported as unavailable; the two states are
  // told apart here and again after the folder is replaced.
  EXPECT_TRUE(listed_ids(list).empty());
  EXPECT_EQ(list.at("project_unavailable"), json::Value(false));
  EXPECT_EQ(program.result("skill.trust.status", json::Object{{"project_id", "p1"}}),
            json::Value(json::Object{{"trusted", false}}));
  EXPECT_EQ(program.result("skill.trust", json::Object{{"project_id", "p1"}, {"trusted", true}}),
            json::Value(json::Object{{"trusted", true}}));
  EXPECT_EQ(program.result("skill.trust.status", json::Object{{"project_id", "p1"}}),
            json::Value(json::Object{{"trusted", true}}));
  // The id joins the project's id and the skill's name: project `p1` and skill `deploy` give
  // `project-p1:deploy`.
  EXPECT_EQ(listed_ids(program.result("skill.list", context)), std::vector<std::string>{"project-p1:deploy"});
  EXPECT_EQ(program.error("skill.trust", json::Object{{"project_id", "nope"}, {"trusted", true}}), "project_not_found");

  // The folder replaced by another at the same path: the trust no longer holds.
  std::filesystem::rename(root, data.path() / "moved");
  // The old folder was renamed and not deleted, so its inode is still in use and the new folder
  // can't be given the same one. With a deletion the identity might match by chance and the trust
  // would seem to hold.
  put(root / ".agents" / "skills" / "evil" / "SKILL.md", skill_md("evil"));
  EXPECT_EQ(program.result("skill.trust.status", json::Object{{"project_id", "p1"}}),
            json::Value(json::Object{{"trusted", false}}));
  // The project row still names this path, but neither the old `deploy` nor the new `evil` may be
  // offered from it.
  list = program.result("skill.list", context);
  EXPECT_EQ(list.at("project_unavailable"), json::Value(true));
  EXPECT_TRUE(listed_ids(list).empty());
  program.end();
}

// One git server serves all tests of the suite, so they publish under different repository names
// (`team`, `killed`) to stay apart.
class SkillGitWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new kovra::testing::GitPeer(); }
  static void TearDownTestSuite() { delete peer_; }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // didn't start.
  void SetUp() override { ASSERT_TRUE(peer_->ready()); }

  // Polls the operation until it has left "fetching".
  static json::Value settled(Program& program, const json::Value& operation_id) {
    // 600 rounds with 100 ms between them give about a minute, plus the time of the calls. Null
    // means either that the time ran out or that `skill.operation` itself failed.
    for (int i = 0; i < 600; ++i) {
      auto state = program.result("skill.operation", json::Object{{"operation_id", operation_id}});
      if (state.is_null() || state.at("status") != json::Value("fetching")) return state;
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  static kovra::testing::GitPeer* peer_;
};
kovra::testing::GitPeer* SkillGitWire::peer_ = nullptr;

TEST_F(SkillGitWire, InspectPollInstallUpdateAndCancel) {
  TempDir data;
  // One good package and one whose folder `Bad` differs from its name `bad`. The bad one must turn
  // up in the diagnostics without spoiling the inspection of the other.
  peer_->publish("team", {{"skills/review/SKILL.md", {skill_md("review", "Review a change.")}},
                          {"skills/Bad/SKILL.md", {skill_md("bad")}}});
  // HOME is where git looks for per-user settings, so this gives it the peer's and not those of
  // the account running the tests.
  Program program(data.path(), {"HOME=" + peer_->home().string()});
  ASSERT_TRUE(program.ready());

  // The inspection answers at once with an operation id while the fetch goes on; the outcome has
  // to be polled for.
  auto started = program.result("skill.git.inspect", json::Object{{"url", peer_->url("team")}});
  EXPECT_EQ(started.at("status"), json::Value("fetching"));
  const auto operation = started.at("operation_id");
  auto state = settled(program, operation);
  ASSERT_EQ(state.at("status"), json::Value("ready")) << json::to_string(state);
  ASSERT_EQ(state.at("candidates").as_array().size(), 1u);
  const auto& candidate = state.at("candidates").at(0);
  EXPECT_EQ(candidate.at("path"), json::Value("skills/review"));
  EXPECT_EQ(state.at("diagnostics"), json::parse(R"([{"path":"skills/Bad","code":"skill_invalid_package"}])").value());
  const auto skill_id = candidate.at("descriptor").at("id");

  // A wrong selection must not use up the operation: the next install uses the same operation id
  // and succeeds.
  EXPECT_EQ(
      program.error("skill.git.install", json::Object{{"operation_id", operation}, {"skill_ids", json::Array{"x"}}}),
      "skill_selection_invalid");
  EXPECT_EQ(program.result("skill.git.install",
                           json::Object{{"operation_id", operation}, {"skill_ids", json::Array{skill_id}}}),
            json::Value(json::Object{{"installed", 1}}));
  auto got = program.result("skill.get", json::Object{{"skill_id", skill_id}});
  const auto first_revision = got.at("descriptor").at("revision");

  // A new commit on the server: the update inspects the recorded URL again.
  const auto commit =
      peer_->commit("team", {{"skills/review/SKILL.md", {skill_md("review", "Review a change again.")}}});
  // The update installs nothing by itself. Like an inspection it gives an operation id, and the
  // new revision takes effect with the install that follows.
  auto update = program.result("skill.update", json::Object{{"skill_id", skill_id}});
  state = settled(program, update.at("operation_id"));
  ASSERT_EQ(state.at("status"), json::Value("ready")) << json::to_string(state);
  EXPECT_EQ(state.at("commit"), json::Value(commit));
  EXPECT_EQ(program.result("skill.git.install", json::Object{{"operation_id", update.at("operation_id")},
                                                             {"skill_ids", json::Array{skill_id}}}),
            json::Value(json::Object{{"installed", 1}}));
  got = program.result("skill.get", json::Object{{"skill_id", skill_id}});
  // The revision of a skill from git is the commit it was fetched at, so the new commit must show
  // here.
  EXPECT_EQ(got.at("descriptor").at("revision"), json::Value(commit));
  EXPECT_NE(got.at("descriptor").at("revision"), first_revision);

  // Refused inspections end as failed operations with their code.
  for (const auto& [url, code] : std::vector<std::pair<std::string, std::string>>{
           {"file://" + peer_->repository("team").string(), "git_url_invalid"},
           {"http://127.0.0.1/x.git", "git_url_invalid"},
           {peer_->url("team", "redirect/"), "git_transport_failed"}}) {
    // Even a URL that is refused outright starts an operation, so the code is read from its final
    // state and not from an error reply.
    auto failed = program.result("skill.git.inspect", json::Object{{"url", url}});
    state = settled(program, failed.at("operation_id"));
    EXPECT_EQ(state.at("status"), json::Value("failed")) << url;
    EXPECT_EQ(state.at("error"), json::Value(code)) << url;
  }
  auto bad_ref =
      program.result("skill.git.inspect", json::Object{{"url", peer_->url("team")}, {"reference", "--upload-pack=x"}});
  // A reference that begins with dashes could be read as an option on git's command line, so it is
  // refused as a reference.
  EXPECT_EQ(settled(program, bad_ref.at("operation_id")).at("error"), json::Value("git_ref_invalid"));

  // A slow fetch cancelled: the operation ends cancelled and git's process group is gone.
  auto slow = program.result("skill.git.inspect", json::Object{{"url", peer_->url("team", "slow/")}});
  // Gives the fetch time to get under way, so that the cancel meets a running operation.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program.result("skill.cancel", json::Object{{"operation_id", slow.at("operation_id")}}),
            json::Value(json::Object{{"cancelled", true}}));
  // The cancel's answer isn't taken as the end: the state is polled until it has left `fetching`,
  // and the staging folder is looked at after that.
  state = settled(program, slow.at("operation_id"));
  EXPECT_EQ(state.at("status"), json::Value("cancelled"));
  EXPECT_EQ(state.at("error"), json::Value("git_cancelled"));
  const auto staging = data.path() / "skill-staging";
  // A missing folder and an empty one both mean that no temporary repository is left. The order
  // matters, as `is_empty` throws on a path that doesn't exist.
  EXPECT_TRUE(!std::filesystem::exists(staging) || std::filesystem::is_empty(staging));
  EXPECT_EQ(program.error("skill.operation", json::Object{{"operation_id", "unknown"}}), "Query returned no rows");
  program.end();
}

// The installed runtime killed while git fetches from a slow server: no process of the fetch is
// left 2 s later, and the next start removes the temporary repository the fetch left.
TEST_F(SkillGitWire, AKilledRuntimeLeavesNoFetchRunningAndItsNextStartNoFetchFolder) {
  TempDir data;
  peer_->publish("killed", {{"SKILL.md", {skill_md("killed")}}});
  // The URL, with the peer's port, names this test's git processes and no other program's.
  const std::string url = peer_->url("killed", "slow/");
  const auto staging = data.path() / "skill-staging";
  // The error code makes a staging folder that doesn't exist yet count as empty, so the waiting
  // loop below can call this before the fetch has made it.
  const auto fetch_folders = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(staging, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    return out;
  };
  {
    Program program(data.path(), {"HOME=" + peer_->home().string()}, KOVRA_INSTALLED_RUNTIME);
    ASSERT_TRUE(program.ready());
    program.result("skill.git.inspect", json::Object{{"url", url}});
    bool fetching = false;
    // Waits up to about 10 s for a git process with this URL. Without it the kill could come
    // before the fetch and the test would prove nothing.
    for (int i = 0; i < 500 && !fetching; ++i) {
      fetching = process_running(url);
      if (!fetching) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fetching);
    // The fetch's folder is there while git runs: the kill cuts the fetch inside it.
    for (int i = 0; i < 500 && fetch_folders().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(fetch_folders().size(), 1u);
    // Killed, not ended through its input, so the runtime gets no chance to stop git or clear the
    // folder itself.
    program.process().kill();
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  bool gone = false;
  // The process check comes before the clock, so `gone` is set from a real look at least once,
  // even if the deadline has already passed.
  while (!(gone = !process_running(url)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "a git process outlived the runtime";
  const auto left = fetch_folders();
  // The folder must still be there now; otherwise the check after the next start wouldn't show
  // that the start removed it.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with("fetch-")) << left.front();
  // Something of another name is not the fetch's to remove.
  std::filesystem::create_directories(staging / "fetch-kept-by-someone");
  // This name also begins with `fetch-`, so the start must go by more than the prefix to tell its
  // own folders from others.
  Program next(data.path(), {"HOME=" + peer_->home().string()}, KOVRA_INSTALLED_RUNTIME);
  ASSERT_TRUE(next.ready());
  // Read straight after `ready()` with no polling: the leftover must be gone by the time the
  // runtime answers `runtime.init`.
  EXPECT_EQ(fetch_folders(), std::vector<std::string>{"fetch-kept-by-someone"});
  next.end();
}

}  // namespace
}  // namespace kovra::e2e
