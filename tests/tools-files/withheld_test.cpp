// A folder the workspace withholds (the runtime's own data folder lying in the granted one) is
// outside the workspace for every operation and every way of naming it, and nothing is made in it.

#include <algorithm>

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/preview.hpp"

namespace kovra::tools_files::testing {
namespace {

// The one refusal text expected for direct paths, links and absolute paths alike.
constexpr std::string_view kOutside = "Đường dẫn phải nằm trong dự án.";

// Builds a workspace whose root contains the withheld folder state, ordinary files beside it, and
// three links leading into it: to the folder, to a file in it, and from a subfolder by way of
// "..".
class Withheld : public Scratch {
 protected:
  void SetUp() override {
    // The base set-up must run first, since the paths below are built from root_.
    Scratch::SetUp();
    data_ = root_ / "state";
    put(data_ / "bridge" / "extension.json", R"({"token":"TOKEN-SECRET"})");
    put(data_ / "logs" / "runtime.log", "LOG-LINE\n");
    put(root_ / "notes.txt", "notes\n");
    fs::create_directories(root_ / "sub");
    fs::create_symlink("state", root_ / "to_data");
    fs::create_symlink("state/bridge/extension.json", root_ / "to_token");
    fs::create_symlink("../state/logs", root_ / "sub" / "to_logs");
  }

  // Withholding is a separate step after opening, so tests using plain open() would see the folder
  // as ordinary content.
  Workspace withholding() {
    Workspace ws = open();
    ws.withhold(data_.string());
    return ws;
  }

  // Lists names relative to data_, not contents. Directory iteration has no fixed order, so the
  // names are sorted to make two snapshots comparable.
  std::vector<std::string> data_tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data_))
      names.push_back(fs::relative(e.path(), data_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path data_;
};

TEST_F(Withheld, EveryWayIntoTheFolderIsOutsideTheWorkspace) {
  const std::string outside(kOutside);
  // Archive refusals put their own code in front and end with the same path message.
  const std::string not_archived = "rejected:archive_not_created:" + outside;
  const std::string token_abs = (data_ / "bridge" / "extension.json").string();
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;
  };
  // The read cases name the folder directly, by absolute path, through a link to a file, through
  // links to folders and by "..". The write to state/deep/er has parents that do not exist, so it
  // also shows that refused calls leave no folders behind. The last three cases prove that
  // withholding does not block the rest of the root.
  const std::vector<Case> cases = {
      {"read", R"({"path":"state/bridge/extension.json"})", outside},
      {"read", R"({"path":"state/logs/runtime.log"})", outside},
      {"read", R"({"path":")" + token_abs + R"("})", outside},
      {"read", R"({"path":"to_token"})", outside},
      {"read", R"({"path":"to_data/logs/runtime.log"})", outside},
      {"read", R"({"path":"sub/to_logs/runtime.log"})", outside},
      {"read", R"({"path":"sub/../state/logs/runtime.log"})", outside},
      {"list", R"({"path":"state"})", outside},
      {"list", R"({"path":"to_data"})", outside},
      {"list", R"({"path":"sub/to_logs"})", outside},
      {"find", R"({"path":"state","query":"log"})", outside},
      {"search", R"({"path":"to_data","query":"TOKEN"})", outside},
      {"write", R"({"path":"state/new.txt","content":"x"})", outside},
      {"write", R"({"path":"state/deep/er/new.txt","content":"x"})", outside},
      {"write", R"({"path":"to_data/new.txt","content":"x"})", outside},
      {"write", R"({"path":"sub/to_logs/runtime.log","content":"x"})", outside},
      {"edit", R"({"path":"state/logs/runtime.log","old_text":"LOG","new_text":"x"})", outside},
      // An archive's refusals carry the path rule's, as for a `..` source.
      {"archive_create", R"({"path":"out.zip","sources":["../outside/secret.txt"]})", not_archived},
      {"archive_create", R"({"path":"out.zip","sources":["state/bridge/extension.json"]})", not_archived},
      {"archive_create", R"({"path":"state/out.zip","sources":["notes.txt"]})", not_archived},
      // The rest of the workspace is as before.
      {"read", R"({"path":"notes.txt"})", "ok"},
      {"list", R"({"path":"."})", "ok"},
      {"write", R"({"path":"sub/new/made.txt","content":"x"})", "ok"},
  };
  const Workspace ws = withholding();
  // Taken before the first call and compared after each case, so a file or folder made in state is
  // blamed on the case that made it.
  const auto before = data_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // A changing call's preview (what approval shows) is refused the same way.
    if (c.tool == "write" || c.tool == "edit") {
      // The preview runs before execute, while the target is still untouched by this case.
      EXPECT_EQ(outcome(preview(ws, c.tool, args(c.args))), c.expected);
    }
    EXPECT_EQ(outcome(execute(ws, c.tool, args(c.args))), c.expected);
    EXPECT_EQ(data_tree(), before);
  }
  // data_tree compares names alone, so an overwritten log would go unnoticed without this check of
  // its content.
  EXPECT_EQ(get(data_ / "logs" / "runtime.log"), "LOG-LINE\n");
  EXPECT_TRUE(no_staging_files());
}

TEST_F(Withheld, WalksPassTheFolderBy) {
  const Workspace ws = withholding();
  for (const char* tool : {"find", "search"}) {
    SCOPED_TRACE(tool);
    // Both queries would match inside the folder: runtime is part of a file name there, and TOKEN
    // stands in the text of extension.json.
    const std::string query = std::string(tool) == "find" ? "runtime" : "TOKEN";
    auto out = execute(ws, tool, args(R"({"path":".","query":")" + query + R"("})"));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->at("matches").as_array().empty()) << json::to_string(*out);
    // The folder is not reported as skipped either, so the page gives no hint that something was
    // passed over.
    EXPECT_TRUE(out->at("skipped").as_array().empty()) << json::to_string(*out);
  }
  // Its name is still a name in the granted folder.
  auto listed = execute(ws, "list", args(R"({"path":"."})"));
  ASSERT_TRUE(listed);
  EXPECT_NE(json::to_string(*listed).find(R"("name":"state")"), std::string::npos);
}

TEST_F(Withheld, WhichRootsWithholdTheFolder) {
  // Made under top_ and not under root_, so withholding it should leave reads in root_ alone.
  const auto elsewhere = top_ / "elsewhere";
  fs::create_directories(elsewhere);
  put(elsewhere / "seen.txt", "seen\n");
  struct Case {
    std::string name;
    fs::path root;
    bool full_access;
    fs::path folder;
    std::string path;  // read in the workspace
    std::string expected;
  };
  // Withholding applies when the root contains the folder or is the folder itself, and a folder
  // named through a link counts as its target: to_data blocks state/logs. A root deeper inside,
  // such as state/logs, can still be read. The whole-disk case takes an absolute path and full
  // access. An unrelated folder changes nothing in the workspace.
  const std::vector<Case> cases = {
      {"a root holding the folder", root_, false, data_, "state/logs/runtime.log", std::string(kOutside)},
      {"the folder named through a link", root_, false, root_ / "to_data", "state/logs/runtime.log",
       std::string(kOutside)},
      {"the whole disk", "/", true, data_, (data_ / "logs" / "runtime.log").string(), std::string(kOutside)},
      {"the folder itself as root", data_, false, data_, "logs/runtime.log", std::string(kOutside)},
      // As the sandboxed shell mounts a workspace inside the folder again: nothing else of the
      // folder is reachable beneath such a root.
      {"a root inside the folder", data_ / "logs", false, data_, "runtime.log", "ok"},
      {"a folder elsewhere", root_, false, elsewhere, "state/logs/runtime.log", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case opens its own workspace, because withhold changes the object it is called on.
    auto ws = Workspace::open_with_directory(c.root.string(), c.full_access, std::nullopt);
    ASSERT_TRUE(ws) << ws.error().message;
    ws->withhold(c.folder.string());
    EXPECT_EQ(outcome(execute(*ws, "read", args(R"({"path":")" + c.path + R"("})"))), c.expected);
  }
}

}  // namespace
}  // namespace kovra::tools_files::testing
