// The action description of a files or process call, with the preview a write carries.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace fs = std::filesystem;
using agent_types::Effect;

tools::ToolSpec spec_of(std::string name, Effect effect, tools::ToolFamily family) {
  json::Object properties;
  for (const char* p : {"path", "content", "old_text", "new_text", "expected_hash", "id", "text"}) {
    properties.emplace(p, json::Object{{"type", "string"}});
  }
  return tools::ToolSpec::make(std::move(name), "d", std::move(properties), {}, effect, family);
}

class LocalDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-dispatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    std::ofstream(root_ / "a.txt") << "alpha\n";
    auto ws = tools_files::Workspace::open_with_directory(root_.string(), false, std::nullopt);
    ASSERT_TRUE(ws);
    auto package = std::make_shared<tools::FilesPackage>();
    package->workspace = std::make_shared<const tools_files::Workspace>(std::move(ws).value());
    package->blocking = runtime_.blocking_executor();
    files_ = package;
    grant_.mode = protocol::PermissionMode::supervised;
    grant_.workspace = root_.string();
    grant_.revision = 4;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The description as the journal stores it, or the refusal's code.
  std::string described(const tools::ToolSpec& spec, json::Value arguments) {
    auto previewed = runtime_.block_on(write_preview(std::make_shared<const tools::ToolSpec>(spec), files_, arguments));
    if (!previewed) return "error:" + previewed.error().message;
    if (auto* refused = std::get_if<agent_core::ToolResult>(&*previewed)) {
      return "refused:" + std::string(refused->data.at("code").as_string());
    }
    auto out = action_description(spec, arguments, grant_, std::get<json::Value>(*previewed));
    out["tool_contract"] = nullptr;  // the tool's own contract, shown by its own tests
    return json::to_string(json::Value(std::move(out)));
  }

  async::Runtime runtime_{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  fs::path root_;
  std::shared_ptr<const tools::FilesPackage> files_;
  protocol::Permissions grant_;
};

TEST_F(LocalDispatch, AWriteIsDescribedWithWhatItWouldChange) {
  const auto edit = spec_of("edit", Effect::write, tools::ToolFamily::Files);
  const auto write = spec_of("write", Effect::write, tools::ToolFamily::Files);
  const auto input = spec_of("process_input", Effect::write, tools::ToolFamily::Process);
  const auto read = spec_of("read", Effect::read, tools::ToolFamily::Files);
  const std::string target = json::to_string(json::Value(root_.string()));
  const std::string hash = tools_files::hash("alpha\n");

  const std::string edited = described(
      edit, json::Object{{"path", "a.txt"}, {"old_text", "alpha"}, {"new_text", "beta"}, {"expected_hash", hash}});
  EXPECT_EQ(edited.find(R"({"effect":"write","driver":"files","kind":"edit","target":)" + target +
                        R"(,"target_label":"a.txt",)"),
            0u)
      << edited;
  EXPECT_NE(edited.find(R"("value":"beta","tool_contract":null,"grant_revision":4,"diff":")"), std::string::npos)
      << edited;
  EXPECT_NE(edited.find("-alpha"), std::string::npos) << edited;
  EXPECT_NE(edited.find("+beta"), std::string::npos) << edited;
  EXPECT_NE(edited.find(R"(,"before_hash":")" + hash + R"("})"), std::string::npos) << edited;

  // A new file has no hash before the write.
  const std::string created = described(write, json::Object{{"path", "new.txt"}, {"content", "hi\n"}});
  EXPECT_NE(created.find(R"("before_hash":null})"), std::string::npos) << created;
  EXPECT_NE(created.find("+hi"), std::string::npos) << created;

  // Neither a read nor a process call carries a preview.
  const std::string sent = described(input, json::Object{{"id", "p1"}, {"text", "y\n"}});
  EXPECT_EQ(sent, R"({"effect":"write","driver":"process","kind":"input","target":)" + target + R"(,"target_label":)" +
                      target + R"(,"arguments":{"id":"p1","text":"y\n"},"value":"y\n","tool_contract":null,)"
                      R"("grant_revision":4})");
  EXPECT_EQ(described(read, json::Object{{"path", "a.txt"}}).find("diff"), std::string::npos);

  // A write whose preview fails (the file changed since the model read it) is refused before it is
  // journaled.
  EXPECT_EQ(described(edit, json::Object{{"path", "a.txt"}, {"old_text", "alpha"}, {"new_text", "beta"},
                                         {"expected_hash", std::string(64, '0')}}),
            "refused:file_hash_conflict");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
}

// Stands for the shell: it must never be reached.
class UnreachedShell final : public agent_core::ports::Tool {
 public:
  explicit UnreachedShell(tools::ToolSpec spec) : spec_(std::move(spec)) {}
  agent_types::ToolDefinition definition() const override { return spec_.definition(); }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation,
                                                                  agent_core::ports::ExecuteContext) override {
    reached = true;
    co_return Error::coded("reached", "the command was started");
  }
  bool reached = false;

 private:
  tools::ToolSpec spec_;
};

// A command needs a folder to run in: without one it is refused before it is journaled (the tool
// has no store here, so any journaling would fail the test), never reported as a dispatch whose
// outcome is unknown.
TEST_F(LocalDispatch, ACommandWithoutAFolderIsRefusedBeforeItIsJournaled) {
  const auto exec = spec_of("exec", Effect::unknown, tools::ToolFamily::Process);
  auto shell = std::make_shared<UnreachedShell>(exec);
  auto grant = grant_;
  grant.workspace.reset();
  LocalTool tool(exec, shell, nullptr, grant, nullptr);
  agent_types::Invocation call;
  call.id = "inv-1";
  call.arguments = json::Object{{"command", "ls"}};
  auto result = runtime_.block_on(tool.execute(std::move(call), agent_core::ports::ExecuteContext{}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, agent_core::Outcome::rejected);
  EXPECT_EQ(result->data.at("code"), json::Value("workspace_required")) << json::to_string(result->data);
  EXPECT_EQ(result->data.at("reason"), json::Value("Workspace required"));
  EXPECT_FALSE(shell->reached);
}

}  // namespace
}  // namespace kovra::runtime::run_host
