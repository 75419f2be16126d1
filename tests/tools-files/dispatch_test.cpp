// Call resolution, routing and the paths the model is shown.

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files::testing {
namespace {

class Dispatch : public Scratch {};

TEST_F(Dispatch, RoutingAndResolution) {
  put(root_ / "work" / "src" / "a.txt", "a\n");
  put(root_ / "top.txt", "top\n");
  auto ws = Workspace::open_with_directory(root_.string(), false, (root_ / "work").string());
  ASSERT_TRUE(ws);
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;  // the presented `path` of the result, or the failure
  };
  const std::vector<Case> cases = {
      {"read", R"({"path":"src/a.txt"})", "src/a.txt"},
      {"read", R"({"path":"./src/a.txt"})", "src/a.txt"},
      {"read", R"({"path":")" + (root_ / "work/src/a.txt").string() + "\"}", "src/a.txt"},
      {"read", R"({"path":")" + (root_ / "top.txt").string() + "\"}", (root_ / "top.txt").string()},
      {"read", R"({"path":"/etc/hosts"})", "Absolute path outside granted filesystem root"},
      {"read", R"({"path":7})", "Missing path"},
      {"Read", R"({"path":7})", "Missing path"},
      {"Read", R"({"path":"src/a.txt"})", "Unsupported file tool"},
      {"find", R"({"path":"src"})", "Missing query"},
      {"read", R"({"path":"../top.txt"})", "Đường dẫn phải nằm trong dự án."},
  };
  for (const auto& c : cases) {
    auto out = execute(*ws, c.tool, args(c.args));
    EXPECT_EQ(out ? std::string(out->at("path").as_string()) : out.error().message, c.expected) << c.args;
  }
  // The working directory itself, given absolutely, is listed as ".".
  auto listed = execute(*ws, "list", args(R"({"path":")" + (root_ / "work").string() + "\"}"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("entries").as_array().size(), 1u);
}

TEST_F(Dispatch, FullAccessOpensAbsolutePathsOnlyBeneathTheWholeDisk) {
  put(root_ / "in.txt", "in\n");
  // Under full access an absolute path beneath a project root still names that file.
  auto project = open(true);
  auto in = execute(project, "read", args(R"({"path":")" + (root_ / "in.txt").string() + "\"}"));
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->at("content"), "in\n");
  auto away = execute(project, "read", args(R"({"path":")" + (outside_ / "secret.txt").string() + "\"}"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message, "Absolute path outside granted filesystem root");
  // With the whole disk granted, an absolute path is shown absolute when the working directory is
  // elsewhere.
  auto disk = Workspace::open_with_directory("/", true, root_.string());
  ASSERT_TRUE(disk);
  auto secret = execute(*disk, "read", args(R"({"path":")" + (outside_ / "secret.txt").string() + "\"}"));
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->at("path"), json::Value((outside_ / "secret.txt").string()));
}

}  // namespace
}  // namespace kovra::tools_files::testing
