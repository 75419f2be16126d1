// Resource sources: which files a grant lets a resource be read from (paths outside, symbolic
// links out, special files), and the content types a resource name may claim.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/resource_sources.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store::resources {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;
using store::testing::write_file;

struct Tree {
  TempDir dir;
  fs::path ws = dir / "ws";
  fs::path out = dir / "out";

  Tree() {
    fs::create_directories(ws / "sub");
    fs::create_directories(out);
    fs::create_directories(dir / "docs" / "x");
    fs::create_directories(dir / "docs2");
    write_file(ws / "a.txt", "alpha");
    write_file(ws / "sub" / "b.md", "# b");
    write_file(ws / "empty.txt", "");
    write_file(out / "secret.txt", "secret");
    write_file(out / "other.txt", "other");
    write_file(dir / "docs" / "x" / "y.md", "y");
    write_file(dir / "docs2" / "z.md", "z");
    fs::create_symlink(out / "secret.txt", ws / "link.txt");
    fs::create_symlink(out, ws / "outdir");
    fs::create_symlink(ws, dir / "ws-link");
    ::mkfifo((ws / "pipe").c_str(), 0600);
  }

  SourceGrant grant(std::string_view mode = "supervised") const {
    json::Object g;
    g["mode"] = mode;
    g["workspace"] = ws.string();
    json::Array attachments;
    attachments.push_back(json::Object{{"path", (out / "secret.txt").string()}, {"name", "s"}, {"kind", "file"}});
    attachments.push_back(json::Object{{"path", (dir / "docs").string()}, {"name", "d"}, {"kind", "directory"}});
    g["attachments"] = std::move(attachments);
    return SourceGrant::from_value(json::Value(std::move(g)));
  }
};

TEST(ResourceSources, GrantDecidesWhichFilesAreRead) {
  Tree t;
  const std::string ws = t.ws.string();
  const std::string root = t.dir.path().string();
  struct Case {
    std::string path;
    std::string mode;
    std::string expect;  // the bytes, or the error code
  };
  const std::vector<Case> cases = {
      {ws + "/a.txt", "supervised", "alpha"},
      {"sub/b.md", "supervised", "# b"},                            // relative: onto the workspace
      {ws + "/sub/../a.txt", "supervised", "resource_path_denied"},  // ".." anywhere
      {root + "/out/other.txt", "supervised", "resource_path_denied"},
      {ws + "/outdir/other.txt", "supervised", "resource_path_denied"},  // a folder link out
      {ws + "/link.txt", "supervised", "secret"},                        // a link to an attached file
      {root + "/out/secret.txt", "supervised", "secret"},
      {root + "/docs/x/y.md", "supervised", "y"},
      {root + "/docs2/z.md", "supervised", "resource_path_denied"},  // not below docs, component-wise
      {ws + "/pipe", "supervised", "resource_size_invalid"},
      {ws + "/sub", "supervised", "resource_size_invalid"},
      {ws + "/empty.txt", "supervised", "resource_size_invalid"},
      {ws + "/missing.txt", "supervised", "io"},
      {root + "/out/other.txt", "full_access", "other"},
      {root + "/docs2", "full_access", "resource_size_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    auto read = read_source_file(t.grant(c.mode), c.path);
    EXPECT_EQ(read ? *read : read.error().code, c.expect);
  }
}

TEST(ResourceSources, GrantPathsAreComparedAsStored) {
  Tree t;
  // A workspace stored through a link covers nothing: the canonical path never starts with it.
  json::Object g;
  g["mode"] = "supervised";
  g["workspace"] = (t.dir / "ws-link").string();
  auto read = read_source_file(SourceGrant::from_value(json::Value(g)), (t.dir / "ws-link" / "a.txt").string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, kPathDenied);

  // The working directory wins over the workspace for a relative path; the workspace still decides.
  g["workspace"] = t.ws.string();
  g["working_directory"] = (t.ws / "sub").string();
  auto relative = read_source_file(SourceGrant::from_value(json::Value(g)), "b.md");
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(*relative, "# b");

  auto bare = read_source_file(SourceGrant::from_value(json::parse(R"({"mode":"full_access"})").value()), "a.txt");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code, kPathDenied);
}

TEST(ResourceSources, TypeFollowsTheNameAndMustMatchTheContent) {
  struct Case {
    std::string name;
    std::string content;
    std::string expect;  // the MIME type, or the error code
  };
  const std::vector<Case> cases = {
      {"report.PDF", "%PDF-1.7", "application/pdf"},
      {"report.pdf", "PDF-1.7", "resource_type_unsupported"},
      {".png", "\x89PNG\r\n\x1a\n", "resource_type_unsupported"},
      {"a.tar.gz", "x", "resource_type_unsupported"},
      {"noext", "x", "resource_type_unsupported"},
      {"shot.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"shot.jpg", "\x89PNG\r\n\x1a\nrest", "resource_type_unsupported"},
      {"p.jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"w.webp", "RIFF\x01\x02\x03\x04WEBPVP8", "image/webp"},
      {"d.docx", std::string("PK\x03\x04", 4),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"notes.txt", std::string("a\0b", 3), "resource_type_invalid"},
      {"notes.txt", "bad \xC3", "utf8"},
      {"data.json", "[1, 2", "json"},
      {"data.json", "42", "application/json"},
      {"page.HTML", "<p>hi</p>", "text/html"},
      {"t.csv", "a,b", "text/csv"},
  };
  for (const auto& c : cases) {
    auto type = detect_type(c.name, c.content);
    EXPECT_EQ(type ? *type : type.error().code, c.expect) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::store::resources
