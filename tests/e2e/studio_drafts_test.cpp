// Studio drafts over stdio against the real runtime and the loopback model provider: a draft is a
// project made from the starter template, repeated requests change nothing, the draft list shows
// the person's drafts newest first, and a run in a draft's project folder starts with the
// create-studio skill loaded while a run in another project does not get it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "e2e/studio_draft_wire.hpp"
#include "kovra/base/uuid.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace studio_drafts {
namespace {

namespace fs = std::filesystem;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Starts a fresh program for every test and checks what it did from three sides: the replies, the
// events the session collected, and the files and database rows left on disk. Requests go through
// the fixture's helpers to `draft_wire`, where a reply without a result records a failure and
// comes back as null. That is why the tests assert `is_object()` before they read members. The
// fixture owns the folders, the model provider and the session; a test that reads the database
// ends the session first.
constexpr std::string_view kSkillOpening = "This project folder is the source of a Kovra Studio.";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up in the caller's comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file under `folder` with its bytes and its modification time.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    // The time is part of the value, so a file rewritten with the very same bytes still makes two
    // states differ. Without it, "changes nothing" would only mean "ends up with the same text".
    const auto stamp = entry.last_write_time().time_since_epoch().count();
    // Keys are relative to `folder`, for example "ui/index.html", and values read
    // "<ticks>:<bytes>". Directories were skipped above, so the map's size is the number of
    // regular files.
    out[fs::relative(entry.path(), folder).string()] = std::to_string(stamp) + ":" + read_text(entry.path());
  }
  return out;
}

// The Studio id the person's project gets, worked out here from the project id's text.
std::string expected_studio_id(std::string_view project_id) {
  std::string out = "local.studio-";
  for (const char c : project_id) {
    // The prefix has 13 characters, so stopping at 25 takes the first 12 hex digits and skips the
    // dashes. A project id starting "0F8FAD5B-D9CB-469F" gives "local.studio-0f8fad5bd9cb".
    if (out.size() == 25) break;
    if (std::isxdigit(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

class StudioDraftsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model's answers are queued before the program starts, so a run finds one waiting. Eight
    // is more than the two runs the longest test makes; a run that needs several model requests
    // uses up several.
    for (int i = 0; i < 8; ++i) provider.push(FakeReply::events(answer_frames("resp_" + std::to_string(i), {"Done."})));
    session = std::make_unique<RunSession>(data.path(), provider);
    // A fatal failure here keeps the test body from running, so tests may use `session` without
    // checking it again.
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  json::Value call(std::string_view method, json::Value params) {
    return draft_wire::call(*session, method, std::move(params));
  }
  json::Value result(std::string_view method, json::Value params) {
    return draft_wire::result(*session, method, std::move(params));
  }
  // Each draft needs its own `request` text: sending one again is a repeat of the earlier request
  // and does not make a second draft. Answers an object with `project` and `draft`, or null after
  // a recorded failure.
  json::Value create(std::string_view request, std::string_view name) {
    return result("studio.draft.create", json::Object{{"client_request_id", request},
                                                      {"name", name},
                                                      {"parent", parent.path().string()}});
  }

  // Starts a run in the project and waits for its end; answers its run id.
  std::string run_in(const json::Value& project) {
    // The run gets a new uuid each time, so two runs in one test are not taken for the same
    // request. An empty answer means the run did not start or its end was not seen, and callers
    // must assert on that.
    auto params = RunSession::start_params("Make me a notebook Studio", uuid::v4());
    params["settings"].as_object()["supports_tools"] = true;
    params["project_id"] = project.at("id");
    const auto started = session->start(params);
    if (!started) return {};
    const std::string run_id(started->at("run_id").as_string());
    if (!session->event_of(run_id, "run.finished")) return {};
    return run_id;
  }

  // "title | detail" of the run's Studio activities, in order.
  std::vector<std::string> studio_activities(const std::string& run_id) const {
    std::vector<std::string> out;
    for (const auto& event : session->events_seen()) {
      // Events of all runs share one list, so the run id has to match as well as the kind. Without
      // that, the second run in a test would show the first run's activities.
      if (event.at("kind") != json::Value("snapshot.changed") || event.at("run_id") != json::Value(run_id)) continue;
      const auto* activity = event.at("data").as_object().if_contains("activity");
      if (activity == nullptr || activity->at("kind") != json::Value("studio")) continue;
      out.push_back(std::string(activity->at("title").as_string()) + " | " +
                    std::string(activity->at("detail").as_string()));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the session goes first, while the provider it talks
  // to and both folders still exist. Keep `session` last.
  TempDir data;
  TempDir parent;
  FakeProvider provider;
  std::unique_ptr<RunSession> session;
};

TEST_F(StudioDraftsE2E, ADraftIsAProjectWithTheStarterAndTheSameRequestAgainChangesNothing) {
  // The name carries outer spaces, a non-ASCII letter, an ampersand and quotes. The checks below
  // expect it trimmed, then escaped as JSON in `studio.json` and as HTML in the page title.
  const json::Object params{
      {"client_request_id", "r1"}, {"name", "  Sổ & \"Ghi\" "}, {"parent", parent.path().string()}};
  const auto created = result("studio.draft.create", params);
  ASSERT_TRUE(created.is_object());
  const auto& project = created.at("project");
  const auto& draft = created.at("draft");
  const std::string project_id(project.at("id").as_string());
  const fs::path root(std::string(project.at("root").as_string()));
  EXPECT_EQ(root.parent_path(), fs::path(parent.path()));
  EXPECT_EQ(draft.at("studio_id"), json::Value(expected_studio_id(project_id)));
  EXPECT_EQ(draft.at("project_id"), project.at("id"));
  EXPECT_EQ(draft.at("version"), json::Value("1.0.0"));
  EXPECT_EQ(draft.at("installed"), json::Value(nullptr));
  // The change was announced before the reply.
  bool announced = false;
  // The last `studio.changed` event decides, because the flag is assigned anew for each one.
  for (const auto& event : session->events_seen()) {
    if (event.at("kind") == json::Value("studio.changed")) announced = event.at("data") == parse(R"({"drafts":true})");
  }
  EXPECT_TRUE(announced);

  const auto manifest = parse(read_text(root / "studio.json"));
  EXPECT_EQ(manifest.at("id"), draft.at("studio_id"));
  EXPECT_EQ(manifest.at("name"), parse(R"({"vi":"Sổ & \"Ghi\""})"));
  EXPECT_NE(read_text(root / "ui/index.html").find("<title>Sổ &amp; &quot;Ghi&quot;</title>"), std::string::npos);
  const auto before = folder_state(root);
  EXPECT_EQ(before.size(), 7u);

  // The same `client_request_id` with the same params must give an equal reply, and `folder_state`
  // shows that no file was written again.
  const auto again = result("studio.draft.create", params);
  EXPECT_EQ(again, created);
  EXPECT_EQ(folder_state(root), before);

  // Ends the program before its database is read from outside. `session` is null from here on, so
  // nothing below may call it.
  session.reset();
  const auto rows = stored_rows(data.path(), "SELECT project_id||' '||studio_id, created_at FROM studio_drafts");
  ASSERT_EQ(rows.size(), 1u);
  // The query joins the two ids with a space and the row's columns are split by "|", so the text
  // before the bar is "<project id> <studio id>" and the rest is the time.
  EXPECT_EQ(rows[0].substr(0, rows[0].find('|')), project_id + " " + expected_studio_id(project_id));
  const std::string created_at = rows[0].substr(rows[0].find('|') + 1);
  // Accepts no fraction or one of 3, 6 or 9 digits, and requires the offset "+00:00". A time
  // ending in "Z" or with a two-digit fraction does not match.
  EXPECT_TRUE(std::regex_match(created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created_at;
}

TEST_F(StudioDraftsE2E, TheListIsNewestFirstWithoutArchivedProjectsAndShowsAnUnreadableManifest) {
  const auto first = create("d1", "Một");
  const auto second = create("d2", "Hai");
  const auto third = create("d3", "Ba");
  ASSERT_TRUE(first.is_object() && second.is_object() && third.is_object());
  // Archives the middle draft, so the expected list is third, then first. That shows both the
  // order and the gap.
  const auto archived = result("project.archive", json::Object{{"id", second.at("project").at("id")},
                                                                {"expected_revision", 1},
                                                                {"client_request_id", "a1"},
                                                                {"archived", true}});
  ASSERT_TRUE(archived.is_object());
  // Cuts the manifest off in mid-object. The stream is a temporary, so it is flushed and closed at
  // the end of this statement, before the list is requested.
  std::ofstream(fs::path(std::string(first.at("project").at("root").as_string())) / "studio.json") << "{\"id\":";

  const auto listed = result("studio.drafts", json::Object{});
  ASSERT_TRUE(listed.is_object());
  const auto& items = listed.at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << json::to_string(listed);
  EXPECT_EQ(items[0], third.at("draft"));
  // Starts from the draft as it was created and changes three members. The remaining ones, such as
  // `studio_id`, must therefore survive a manifest that cannot be parsed.
  auto unreadable = first.at("draft").as_object();
  unreadable["version"] = nullptr;
  unreadable["readable"] = false;
  // The project's own name, as the project service stored it.
  unreadable["name"] = first.at("project").at("name");
  EXPECT_EQ(items[1], json::Value(unreadable));
}

TEST_F(StudioDraftsE2E, ARunInTheDraftsFolderStartsWithTheCreateStudioSkillLoaded) {
  const auto created = create("r1", "Sổ tay");
  ASSERT_TRUE(created.is_object());
  // The number of requests so far is the index of the next one, so `sent[before]` is the first
  // request this run makes.
  const std::size_t before = provider.requests().size();
  const std::string drafted = run_in(created.at("project"));
  ASSERT_FALSE(drafted.empty()) << session->program().stderr_text();
  // Comparing the whole list also proves that the skill was loaded once and that no other Studio
  // activity was reported.
  EXPECT_EQ(studio_activities(drafted), std::vector<std::string>{"Đã nạp kỹ năng tạo Studio | create-studio"});
  const auto sent = provider.requests();
  ASSERT_GT(sent.size(), before);
  // Finds the skill's own text in the first request, which shows it was there from the start and
  // not fetched by a later tool call.
  EXPECT_NE(sent[before].body.find(kSkillOpening), std::string::npos) << sent[before].body;
  EXPECT_NE(sent[before].body.find("create-studio"), std::string::npos);

  // Another project's folder is no draft: no skill of that kind is offered or loaded.
  const fs::path other = fs::path(parent.path()) / "Plain";
  // The folder has the same parent as the draft but is made by hand, so being next to a draft is
  // not enough to get the skill.
  fs::create_directories(other);
  const auto opened = result("project.open", json::Object{{"client_request_id", "o1"}, {"path", other.string()}});
  ASSERT_TRUE(opened.is_object());
  const std::size_t plain_from = provider.requests().size();
  // `project.open` answers the project itself, while `studio.draft.create` wraps it in `project`;
  // hence no `.at("project")` here.
  const std::string plain = run_in(opened);
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(studio_activities(plain).empty());
  const auto later = provider.requests();
  ASSERT_GT(later.size(), plain_from);
  EXPECT_EQ(later[plain_from].body.find(kSkillOpening), std::string::npos);
  EXPECT_EQ(later[plain_from].body.find("create-studio"), std::string::npos);
}

}  // namespace
}  // namespace studio_drafts
}  // namespace kovra::e2e
