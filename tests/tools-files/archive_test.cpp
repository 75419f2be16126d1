// Archives: deterministic bytes, refusals before anything is published, never a partial archive.

#include <fcntl.h>
#include <utime.h>

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/archive.hpp"
#include "kovra/tools_files/preview.hpp"

namespace kovra::tools_files::testing {
namespace {

class Archive : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    put(root_ / "a.txt", "alpha\n");
    put(root_ / "sub" / "b.txt", "beta\n");
    put(root_ / "other" / "a.txt", "another alpha\n");
    put(root_ / "sub" / "A.txt", "upper\n");
    put(root_ / "sub" / "é.txt", "accent\n");
  }
  // "ok", "<code>:<detail>" or the message.
  static std::string outcome(const Result<json::Value>& out) {
    if (out) return "ok";
    if (auto r = agent_core::invocation::RejectedBeforeDispatch::from(out.error())) {
      std::string text = r->code;
      if (const auto* d = r->evidence.as_object().if_contains("detail")) text += ":" + std::string(d->get_string());
      return text;
    }
    return out.error().message;
  }
};

TEST_F(Archive, TheSameSourcesGiveTheSameBytes) {
  const Workspace ws = open();
  auto first =
      execute(ws, "archive_create", args(R"({"path":"out/one.zip","sources":["a.txt","sub/b.txt","sub/é.txt"]})"));
  ASSERT_FALSE(first);  // the destination's folder must exist
  fs::create_directories(root_ / "out");
  first = execute(ws, "archive_create", args(R"({"path":"out/one.zip","sources":["a.txt","sub/b.txt","sub/é.txt"]})"));
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(json::to_string(*first),
            R"({"path":"out/one.zip","format":"zip","size_bytes":)" +
                std::to_string(fs::file_size(root_ / "out/one.zip")) +
                R"(,"entries":["a.txt","b.txt","é.txt"],"executed":true,"verified":true,"cleanup_pending":false})");
  const utimbuf later{::time(nullptr) + 1000, ::time(nullptr) + 1000};
  ASSERT_EQ(::utime((root_ / "a.txt").c_str(), &later), 0);
  auto second =
      execute(ws, "archive_create", args(R"({"path":"out/two.zip","sources":["a.txt","sub/b.txt","sub/é.txt"]})"));
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(get(root_ / "out/one.zip"), get(root_ / "out/two.zip"));
  EXPECT_EQ(fs::status(root_ / "out/one.zip").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(no_staging_files());

  auto shown = preview(ws, "archive_create", args(R"({"path":"out/three.zip","sources":["sub/b.txt","a.txt"]})"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(json::to_string(*shown), R"({"before_hash":null,"diff":"b.txt\na.txt","entries":["b.txt","a.txt"]})");
}

TEST_F(Archive, Refusals) {
  put(root_ / "exists.zip", "keep");
  put(root_ / "odd:name.txt", "x");
  put(root_ / "odd\\name.txt", "x");
  put(root_ / "tab\tname.txt", "x");
  std::string many = "[";
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"a.txt\"";
  many += "]";
  const std::string not_created = "archive_not_created:";
  struct Case {
    std::string args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"path":"x.zip"})", not_created + "Missing archive sources"},
      {R"({"path":"x.zip","sources":[]})", not_created + "Invalid archive member count"},
      {R"({"path":"x.zip","sources":)" + many + "}", not_created + "Invalid archive member count"},
      {R"({"sources":["a.txt"]})", not_created + "Missing path"},
      {R"({"path":".","sources":["a.txt"]})", not_created + "Missing archive filename"},
      {R"({"path":"exists.zip","sources":["a.txt"]})", "archive_destination_exists"},
      {R"({"path":"x.zip","sources":["a.txt","other/a.txt"]})", not_created + "Duplicate archive entry: a.txt"},
      {R"({"path":"x.zip","sources":["a.txt","sub/A.txt"]})", "ok"},
      {R"({"path":"y.zip","sources":["odd:name.txt"]})",
       not_created + "Archive entry name contains invalid characters"},
      {R"({"path":"y.zip","sources":["odd\\name.txt"]})",
       not_created + "Archive entry name contains invalid characters"},
      {R"({"path":"y.zip","sources":["tab\tname.txt"]})",
       not_created + "Archive entry name contains invalid characters"},
      {R"({"path":"y.zip","sources":["sub"]})", not_created + "Chỉ đọc file thường; không đọc thiết bị hoặc pipe."},
      {R"({"path":"y.zip","sources":[3]})", not_created + "Missing path"},
      {R"({"path":"y.zip","sources":["../outside/secret.txt"]})", not_created + "Đường dẫn phải nằm trong dự án."},
  };
  const Workspace ws = open();
  for (const auto& c : cases) EXPECT_EQ(outcome(execute(ws, "archive_create", args(c.args))), c.expected) << c.args;
  EXPECT_EQ(get(root_ / "exists.zip"), "keep");
  EXPECT_FALSE(fs::exists(root_ / "y.zip"));
  EXPECT_TRUE(no_staging_files());
}

TEST_F(Archive, TheByteLimitCountsEverySource) {
  for (const char* name : {"h1.bin", "h2.bin", "h3.bin"}) put(root_ / name, "");
  fs::resize_file(root_ / "h1.bin", archive::kMaxBytes / 2);
  fs::resize_file(root_ / "h2.bin", archive::kMaxBytes / 2);
  fs::resize_file(root_ / "h3.bin", 1);
  const Workspace ws = open();
  EXPECT_TRUE(preview(ws, "archive_create", args(R"({"path":"x.zip","sources":["h1.bin","h2.bin"]})")));
  auto over = preview(ws, "archive_create", args(R"({"path":"x.zip","sources":["h1.bin","h2.bin","h3.bin"]})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Archive sources exceed the byte limit");
}

TEST_F(Archive, ASourceThatChangedSizeIsNeverArchived) {
  const Workspace ws = open();
  auto plan = archive::plan(ws, args(R"({"path":"x.zip","sources":["a.txt"]})"));
  ASSERT_TRUE(plan);
  put(root_ / "a.txt", "alpha grew\n");
  put(root_ / "staging", "");
  const int fd = ::open((root_ / "staging").c_str(), O_RDWR);
  auto written = archive::write_and_verify(fd, plan->members);
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Archive source size changed: a.txt");
}

}  // namespace
}  // namespace kovra::tools_files::testing
