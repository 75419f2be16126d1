// What the page and the agent are told of a Studio core's actions: the summary, the user-only rule
// that every caller asks, the state event after a call, the size cap, and which granted folders a
// starting core receives.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/mcp/entry_filters.hpp"
#include "kovra/runtime/studios/context_activity.hpp"
#include "kovra/runtime/studios/core_start.hpp"
#include "kovra/runtime/studios/studio_actions.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// By default the tool is a read with no annotations, so a case names only what it changes. The id,
// name and description are fixed and reappear in the expected JSON.
tools_mcp::CatalogTool action(std::string server, json::Value meta,
                              agent_types::Effect effect = agent_types::Effect::read,
                              json::Value annotations = nullptr) {
  tools_mcp::CatalogTool out;
  out.id = "mcp_1";
  out.name = "notes.list";
  out.description = "Lists notes";
  out.connection_id = std::move(server);
  out.meta = std::move(meta);
  out.annotations = std::move(annotations);
  out.effect = effect;
  return out;
}

// For the literals of the cases below. The text null gives a JSON null, which stands for a tool
// without meta and differs from an empty object.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(StudioActions, SummaryCopiesWhatTheCoreSaidAndDefaultsTheRest) {
  struct Case {
    const char* name;
    tools_mcp::CatalogTool tool;
    const char* summary;
  };
  // The title and confirm are copied whatever their kind, so 7 and 3 come through unchanged, while
  // a missing confirm becomes "approval". The flags need a real JSON true: "yes" leaves undoable
  // false. read_only is true for the read effect alone, so an unknown effect counts as not
  // read-only.
  const std::vector<Case> cases = {
      {"nothing declared", action("studio-a", nullptr),
       R"({"id":"mcp_1","name":"notes.list","title":null,"description":"Lists notes","read_only":true,)"
       R"("confirm":"approval","undoable":false,"long_running":false,"user_only":false,"context":false})"},
      {"everything declared",
       action(
           "studio-a",
           parsed(R"({"kovra.studio/confirm":"proposal","kovra.studio/undoable":true,"kovra.studio/long_running":true,)"
                  R"("kovra.studio/caller":"user","kovra.studio/context":true})"),
           agent_types::Effect::write, parsed(R"({"title":"Ghi chú"})")),
       R"({"id":"mcp_1","name":"notes.list","title":"Ghi chú","description":"Lists notes","read_only":false,)"
       R"("confirm":"proposal","undoable":true,"long_running":true,"user_only":true,"context":true})"},
      {"values of other kinds",
       action("studio-a", parsed(R"({"kovra.studio/confirm":3,"kovra.studio/undoable":"yes"})"),
              agent_types::Effect::unknown, parsed(R"({"title":7})")),
       R"({"id":"mcp_1","name":"notes.list","title":7,"description":"Lists notes","read_only":false,"confirm":3,)"
       R"("undoable":false,"long_running":false,"user_only":false,"context":false})"},
  };
  // Compared as text, so the order of the members counts as well as their values.
  for (const auto& c : cases) EXPECT_EQ(json::to_string(action_summary(c.tool)), c.summary) << c.name;
}

TEST(StudioActions, OnlyTheTextUserOnAStudioServerMakesAnActionUserOnly) {
  struct Case {
    const char* server;
    const char* meta;
    bool user_only;
  };
  // Both conditions must hold. The server id has to start with "studio-" including the hyphen, so
  // "studio" and "studiox-a" fail while the bare prefix passes. The caller has to be exactly the
  // text "user": another case, a boolean or an array that contains it does not count.
  const std::vector<Case> cases = {
      {"studio-a", R"({"kovra.studio/caller":"user"})", true},
      {"studio-", R"({"kovra.studio/caller":"user"})", true},
      {"studio", R"({"kovra.studio/caller":"user"})", false},
      {"studiox-a", R"({"kovra.studio/caller":"user"})", false},
      {"github", R"({"kovra.studio/caller":"user"})", false},
      {"studio-a", R"({"kovra.studio/caller":"User"})", false},
      {"studio-a", R"({"kovra.studio/caller":true})", false},
      {"studio-a", R"({"kovra.studio/caller":["user"]})", false},
      {"studio-a", R"({})", false},
      {"studio-a", R"(null)", false},
  };
  for (const auto& c : cases) {
    const auto tool = action(c.server, parsed(c.meta));
    EXPECT_EQ(is_user_only_action(tool), c.user_only) << c.server << " " << c.meta;
    // The agent's permission is the exact opposite of the user-only rule, so a tool on another
    // server stays callable even if its meta says "user".
    EXPECT_EQ(agent_may_call(tool), !c.user_only) << c.server << " " << c.meta;
  }
}

TEST(StudioActions, StateEventFollowsWritesAndProposalsOnly) {
  const auto read = agent_types::Effect::read;
  const auto write = agent_types::Effect::write;
  // Holds both a revision and a proposal, so whatever is absent from an event was left out by the
  // rule and not by the data.
  const auto result =
      parsed(R"({"status":"completed","data":{"structuredContent":{"revision":4,"proposal":{"p":1}}}})");
  struct Case {
    const char* name;
    agent_types::Effect effect;
    const char* meta;
    json::Value result;
    std::optional<std::string> event;
  };
  // A write gives an event whatever it returned, and a read gives one only when its confirm is
  // "proposal". The proposal is copied under that same confirm value, so the write with "approval"
  // reports null although the result holds one. Structured content that is missing or is an array
  // leaves the revision null and still yields the event.
  const std::vector<Case> cases = {
      {"a plain read", read, R"({"kovra.studio/confirm":"none"})", result, std::nullopt},
      {"a read proposal", read, R"({"kovra.studio/confirm":"proposal"})", result,
       R"({"id":"i1","action":"notes.list","caller":"user","revision":4,"proposal":{"p":1}})"},
      {"a write carries no proposal", write, R"({"kovra.studio/confirm":"approval"})", result,
       R"({"id":"i1","action":"notes.list","caller":"user","revision":4,"proposal":null})"},
      {"a write without structured content", write, "null", parsed(R"({"status":"completed","data":{}})"),
       R"({"id":"i1","action":"notes.list","caller":"user","revision":null,"proposal":null})"},
      {"structured content that is no object", write, "null",
       parsed(R"({"status":"completed","data":{"structuredContent":[1]}})"),
       R"({"id":"i1","action":"notes.list","caller":"user","revision":null,"proposal":null})"},
  };
  for (const auto& c : cases) {
    const auto event = state_changed_event("i1", action("studio-i1", parsed(c.meta), c.effect), "user", c.result);
    EXPECT_EQ(event ? std::optional<std::string>(json::to_string(*event)) : std::nullopt, c.event) << c.name;
  }
}

TEST(StudioActions, CapKeepsAValueAtTheLimitAndReplacesALargerOne) {
  const json::Value value = "abc";  // "abc" is 5 bytes of compact JSON
  // The limit is inclusive: 5 bytes against 5 are kept, and 5 against 4 are replaced by a marker
  // that gives both numbers. The marker itself may be longer than the limit.
  EXPECT_EQ(json::to_string(cap_value(value, 5)), R"("abc")");
  EXPECT_EQ(json::to_string(cap_value(value, 4)), R"({"omitted":"too_large","bytes":5,"limit":4})");
}

TEST(StudioActions, ARunsStudioContextShowsWhereItsStateCameFromAndWhatWasLeftOut) {
  struct Case {
    const char* context;
    const char* title;
    const char* detail;
  };
  // The state part needs an action given as text; without one, the line says there is no context
  // action, even if a reason for omission is present. The store count is the number of members of
  // data, so two keys give 2, an object holding only "omitted" gives 1, and null or an array gives
  // 0. The selection is added only when its label is text. A studio name that is not text leaves
  // the title ending in a space.
  const std::vector<Case> cases = {
      {R"({"studio":"Trang","state":{"action":"A","result":{"n":1}},"data":{"i:a":[],"i:b":[]},"selection":null})",
       "Đã nạp ngữ cảnh Trang", "trạng thái từ A · 2 kho dữ liệu"},
      {R"({"studio":"Trang","state":{"action":"A","omitted":"timeout"},"data":null})", "Đã nạp ngữ cảnh Trang",
       "bỏ trạng thái từ A (timeout) · 0 kho dữ liệu"},
      // The cap's reason inside the result wins over one on the state.
      {R"({"studio":"T","state":{"action":"A","omitted":"failed","result":{"omitted":"too_large","bytes":9000,)"
       R"("limit":8192}}})",
       "Đã nạp ngữ cảnh T", "bỏ trạng thái từ A (too_large) · 0 kho dữ liệu"},
      {R"({"studio":"T","state":{"omitted":"unavailable"}})", "Đã nạp ngữ cảnh T",
       "không có hành động ngữ cảnh · 0 kho dữ liệu"},
      {R"({"studio":"T","state":null,"data":{"omitted":"too_large"},"selection":{"kind":"note","id":"n1",)"
       R"("label":"L"}})",
       "Đã nạp ngữ cảnh T", "không có hành động ngữ cảnh · 1 kho dữ liệu · đang chọn L"},
      {R"({"studio":7,"state":{"action":3},"data":[1,2],"selection":{"label":5}})", "Đã nạp ngữ cảnh ",
       "không có hành động ngữ cảnh · 0 kho dữ liệu"},
  };
  for (const auto& c : cases) {
    const auto shown = context_activity(parsed(c.context));
    EXPECT_EQ(shown.title, c.title) << c.context;
    EXPECT_EQ(shown.detail, c.detail) << c.context;
  }
}

TEST(StudioActions, OnlyDeclaredFoldersThatStillExistAreGranted) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path base = fs::temp_directory_path() / ("kovra-grants-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "docs");
  fs::create_directories(base / "photos");
  std::ofstream(base / "file.txt") << "x";

  studio_contract::StudioManifest manifest;
  // Each key stands for one outcome: photos and docs exist and are granted, gone is granted but
  // was not created, file is granted but is no directory, and never is declared without a grant.
  for (const auto& [key, access] : std::vector<std::pair<std::string, studio_contract::StudioFolderAccess>>{
           {"photos", studio_contract::StudioFolderAccess::read},
           {"docs", studio_contract::StudioFolderAccess::read_write},
           {"gone", studio_contract::StudioFolderAccess::read},
           {"file", studio_contract::StudioFolderAccess::read},
           {"never", studio_contract::StudioFolderAccess::read}}) {
    studio_contract::StudioFolder folder;
    folder.key = key;
    folder.access = access;
    manifest.permissions.folders.push_back(folder);
  }
  // Stored by key; the grants follow the manifest's order.
  const std::vector<std::pair<std::string, std::string>> granted = {{"docs", (base / "docs").string()},
                                                                    {"file", (base / "file.txt").string()},
                                                                    {"gone", (base / "gone").string()},
                                                                    {"photos", (base / "photos").string()}};
  const auto grants = core_folder_grants(manifest, granted);
  // Two of the five declared keys are left, with photos before docs as in the manifest, although
  // the stored list has docs first.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].name, "photos");
  // The flag follows the declared access: false for read, true for read_write.
  EXPECT_FALSE(grants[0].flag);
  EXPECT_EQ(grants[1].name, "docs");
  EXPECT_EQ(grants[1].path, (base / "docs").string());
  EXPECT_TRUE(grants[1].flag);
  fs::remove_all(base);
}

}  // namespace
}  // namespace kovra::runtime::studios
