// The files tool through the engine's port: results, preflight rejections and failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/tools/files_tool.hpp"

namespace kovra::tools {
namespace {

namespace fs = std::filesystem;
using agent_types::Effect;

// Each test works in its own temporary directory holding a.txt, with a workspace opened on that
// directory and a package that the tools built by the fixture share. A file one test writes is
// therefore not seen by another.
class FilesToolPort : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-tool-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so the template has to be a
    // mutable string, and it holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    std::ofstream(root_ / "a.txt") << "alpha\n";
    auto ws = tools_files::Workspace::open_with_directory(root_.string(), false, std::nullopt);
    ASSERT_TRUE(ws);
    // The package is filled through a non-const pointer and only then stored in package_ as a
    // pointer to const, so the tools share it read-only.
    auto package = std::make_shared<FilesPackage>();
    package->workspace = std::make_shared<const tools_files::Workspace>(std::move(ws).value());
    package->blocking = runtime_.blocking_executor();
    package_ = package;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The same five string properties are declared whatever the tool's name, and only path is
  // required. Leaving out expected_hash or content is thus not a schema violation, which the write
  // calls below rely on.
  FilesTool tool(std::string name, Effect effect) {
    json::Object properties;
    for (const char* p : {"path", "content", "expected_hash", "old_text", "new_text"}) {
      properties.emplace(p, json::Object{{"type", "string"}});
    }
    return FilesTool(ToolSpec::make(std::move(name), "d", std::move(properties), {"path"}, effect, ToolFamily::Files),
                     package_);
  }
  agent_types::Invocation call(const FilesTool& t, json::Value arguments) {
    agent_types::Invocation inv;
    inv.id = "inv-1";
    inv.tool = t.definition();
    inv.arguments = std::move(arguments);
    return inv;
  }
  // Waits for the execute task to finish and returns its Result. A test must look at two levels:
  // whether there is a value at all, then which outcome that value carries.
  Result<agent_core::ToolResult> run(FilesTool& t, json::Value arguments) {
    agent_core::ports::ExecuteContext context{async::CancellationToken(), nullptr, async::OutputGate()};
    return runtime_.block_on(t.execute(call(t, std::move(arguments)), context));
  }

  // Declared before package_, so it is destroyed after it: the package holds an executor taken
  // from this runtime.
  async::Runtime runtime_{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  fs::path root_;
  std::shared_ptr<const FilesPackage> package_;
};

TEST_F(FilesToolPort, ReadSucceedsAndFailsAsResults) {
  auto read = tool("read", Effect::read);
  auto ok = run(read, json::Object{{"path", "a.txt"}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->outcome, agent_core::Outcome::succeeded);
  EXPECT_EQ(ok->data.at("content"), "alpha\n");
  EXPECT_EQ(ok->data.at("tool_version"), 1);
  EXPECT_EQ(ok->data.at("path"), "a.txt");
  EXPECT_EQ(ok->data.at("hash"), json::Value(tools_files::hash("alpha\n")));
  ASSERT_TRUE(ok->execution);
  auto missing = run(read, json::Object{{"path", "nope.txt"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->outcome, agent_core::Outcome::failed);
  EXPECT_EQ(missing->data.at("code"), "file_not_found");
  auto invalid = run(read, json::Object{{"path", 5}});
  ASSERT_TRUE(invalid);  // a read's failure is a result the model can act on
  EXPECT_EQ(invalid->outcome, agent_core::Outcome::failed);
}

TEST_F(FilesToolPort, ChangesArePreviewedBeforeDispatch) {
  auto edit = tool("edit", Effect::write);
  // The old text does occur in a.txt, so the refusal below comes from the expected hash and not
  // from a failed search.
  auto stale = call(edit, json::Object{{"path", "a.txt"}, {"old_text", "alpha"}, {"new_text", "beta"},
                                       {"expected_hash", std::string(64, '0')}});
  auto refused = runtime_.block_on(edit.preflight(stale));
  // Two layers are checked: the outer Result says that preflight itself ran, the inner optional
  // that it produced a refusal. An accepted call leaves the inner one empty, as the read tool
  // shows below.
  ASSERT_TRUE(refused);
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->outcome, agent_core::Outcome::rejected);
  EXPECT_EQ((*refused)->data.at("code"), "file_hash_conflict");
  EXPECT_FALSE(*runtime_.block_on(tool("read", Effect::read).preflight(stale)));

  auto write = tool("write", Effect::write);
  auto created = run(write, json::Object{{"path", "b.txt"}, {"content", "new\n"}});
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->outcome, agent_core::Outcome::succeeded);
  EXPECT_EQ(created->data.at("verified"), true);
  ASSERT_TRUE(created->execution);
  EXPECT_EQ(created->execution->to_value().at("verification"), "verified");
  EXPECT_EQ(created->data.at("path"), "b.txt");
  EXPECT_TRUE(created->data.at("before_hash").is_null());
  EXPECT_EQ(created->data.at("after_hash"), json::Value(tools_files::hash("new\n")));
  // The first write created b.txt, so its before_hash was null. This one finds the file there and
  // gives no expected hash, and it is refused by execute itself, without a preflight call.
  auto again = run(write, json::Object{{"path", "b.txt"}, {"content", "newer\n"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, agent_core::Outcome::rejected);
  EXPECT_EQ(again->data.at("code"), "file_hash_conflict");

  // The arguments lack even the required path, yet reconcile answers: the expected result needs
  // only the invocation's id.
  auto reconciled = runtime_.block_on(write.reconcile(call(write, json::Object{})));
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(json::to_string(reconciled->data),
            R"({"code":"outcome_unknown","invocation_id":"inv-1","dispatched":true})");
  EXPECT_EQ(reconciled->outcome, agent_core::Outcome::uncertain);
}

}  // namespace
}  // namespace kovra::tools
