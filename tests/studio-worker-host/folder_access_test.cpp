// The host function `folder` on a scratch folder: the path check, the 32 MiB limits, the
// operations and their failures.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kovra/studio_worker_host/folder_access.hpp"
#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

// Puts files into a scratch folder, sends operations through folder_call and compares the whole
// answer text, then looks at the disk where a write should have changed a file or left it alone.
// `call` turns its arguments into JSON texts and passes the outcome to `answer`, so a success and
// a failure both come back as one string, a failure starting with "error: ". Before a test body
// runs, folders_ holds two grants under root_: docs, which may be written, and shared, which may
// only be read.
class FolderAccessTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "shared");
    // The flag is the right to write: with false, as for shared below, reads still work and a
    // write is refused.
    folders_["docs"] = FolderBinding{(root_ / "docs").string(), true};
    folders_["shared"] = FolderBinding{(root_ / "shared").string(), false};
  }
  static std::string quoted(std::string_view text) { return json::to_string(json::Value(json::String(text))); }
  // An empty `text` goes out as JSON null, not as an empty string, so a test that needs other
  // arguments has to call folder_call itself.
  std::string call(std::string_view folder, std::string_view op, std::string_view path, std::string_view text = "") {
    return answer(
        folder_call(folders_, quoted(folder), quoted(op), quoted(path), text.empty() ? "null" : quoted(text)));
  }

  FolderMap folders_;
};

// The check looks at how the path is written, not at where it leads: a/../a.txt is refused
// although it would end at a file inside docs. The files are made first so that "true" shows an
// accepted path also reached its entry.
TEST_F(FolderAccessTest, PathsMustStayInsideTheFolderAsText) {
  write_bytes(root_ / "docs" / "a.txt", "x");
  fs::create_directories(root_ / "docs" / "a" / "b");
  write_bytes(root_ / "docs" / "a" / "b" / "c", "x");
  write_bytes(root_ / "docs" / ".hidden", "x");
  struct Case {
    const char* path;
    const char* expected;
  };
  // A "." is refused at the start of a path but accepted between slashes, as are doubled slashes.
  // The empty path names the folder itself.
  const Case cases[] = {
      {"a.txt", "true"},
      {"a/b/c", "true"},
      {"a//b/./c/", "false"},  // accepted; the trailing slash asks for a folder, and c is a file
      {"a//b/./c", "true"},
      {"a/b/", "true"},
      {".hidden", "true"},
      {"", "true"},
      {"/etc/passwd", "error: Đường dẫn /etc/passwd phải nằm trong thư mục, không có .. hay /."},
      {"./a.txt", "error: Đường dẫn ./a.txt phải nằm trong thư mục, không có .. hay /."},
      {".", "error: Đường dẫn . phải nằm trong thư mục, không có .. hay /."},
      {"..", "error: Đường dẫn .. phải nằm trong thư mục, không có .. hay /."},
      {"a/../a.txt", "error: Đường dẫn a/../a.txt phải nằm trong thư mục, không có .. hay /."},
      {"a/b/..", "error: Đường dẫn a/b/.. phải nằm trong thư mục, không có .. hay /."},
  };
  for (const Case& c : cases) EXPECT_EQ(call("docs", "exists", c.path), c.expected) << c.path;
}

TEST_F(FolderAccessTest, ReadAndWriteStopPastThirtyTwoMebibytes) {
  // The limit itself is still allowed; one byte more is refused, on write as on read.
  const std::string exact(kFolderLimit, 'a');
  EXPECT_EQ(call("docs", "write", "big.txt", exact), "");
  EXPECT_EQ(fs::file_size(root_ / "docs" / "big.txt"), kFolderLimit);
  // The answer is a JSON string, so it is the content plus its two quotes; the letter a needs no
  // escaping that would add more.
  EXPECT_EQ(call("docs", "read", "big.txt").size(), kFolderLimit + 2);
  EXPECT_EQ(call("docs", "write", "bigger.txt", exact + "a"), "error: Nội dung lớn quá 32 MB.");
  // The size is checked before the file is created, so a refused write leaves nothing behind.
  EXPECT_FALSE(fs::exists(root_ / "docs" / "bigger.txt"));
  // Written straight to disk, because the write operation has just refused this size and the read
  // needs a file past the limit.
  write_bytes(root_ / "docs" / "bigger.txt", exact + "a");
  EXPECT_EQ(call("docs", "read", "bigger.txt"), "error: bigger.txt lớn quá 32 MB.");
}

TEST_F(FolderAccessTest, OperationsAnswerAndFailWithTheirTexts) {
  fs::create_directories(root_ / "docs" / "sub");
  write_bytes(root_ / "docs" / "note.txt", "xin chào");
  // The byte 0xff occurs nowhere in valid UTF-8, so this file can be listed but not returned as
  // text.
  write_bytes(root_ / "docs" / "bad.txt", "a\xff");
  fs::create_directory_symlink(root_ / "docs" / "sub", root_ / "docs" / "to-sub");
  // The target is never created. Since exists follows links, it answers false for this one
  // although the link itself is there.
  fs::create_symlink(root_ / "docs" / "gone", root_ / "docs" / "dangling");
  write_bytes(root_ / "shared" / "s.txt", "shared");

  EXPECT_EQ(call("docs", "read", "note.txt"), R"("xin chào")");
  // Neither x nor x/y exists yet: write makes the missing parent folders. A write that succeeds
  // has no value to give, hence the empty answer.
  EXPECT_EQ(call("docs", "write", "x/y/new.txt", "mới"), "");
  EXPECT_EQ(read_bytes(root_ / "docs" / "x" / "y" / "new.txt"), "mới");
  // The new text is 5 bytes and the old one 9, so the old content has to be cut off; otherwise
  // "hào" would remain after "short".
  EXPECT_EQ(call("docs", "write", "note.txt", "short"), "");
  EXPECT_EQ(read_bytes(root_ / "docs" / "note.txt"), "short");
  // Links are followed by read, write and exists.
  EXPECT_EQ(call("docs", "write", "to-sub/in.txt", "via link"), "");
  EXPECT_EQ(call("docs", "read", "sub/in.txt"), R"("via link")");
  EXPECT_EQ(call("docs", "exists", "dangling"), "false");
  EXPECT_EQ(call("docs", "exists", "sub"), "true");
  EXPECT_EQ(call("docs", "exists", "none"), "false");

  EXPECT_EQ(call("docs", "read", "bad.txt"), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(read_bytes(root_ / "docs" / "bad.txt"), "a\xff");
  EXPECT_EQ(call("docs", "read", "sub"), "error: Is a directory");
  EXPECT_EQ(call("docs", "read", "none"), "error: No such file or directory");
  EXPECT_EQ(call("docs", "list", "none"), "error: No such file or directory");
  EXPECT_EQ(call("docs", "list", "note.txt"), "error: Not a directory");
  EXPECT_EQ(call("shared", "read", "s.txt"), R"("shared")");
  EXPECT_EQ(call("shared", "write", "s.txt", "changed"), "error: Thư mục shared chỉ được đọc.");
  EXPECT_EQ(read_bytes(root_ / "shared" / "s.txt"), "shared");
  // No grant has this name, so the call fails on the folder before the operation matters.
  EXPECT_EQ(call("photos", "list", ""), "error: Chưa có thư mục photos: người dùng chưa cấp hoặc Studio chưa khai.");
  EXPECT_EQ(call("docs", "delete", "note.txt"), "error: Không có thao tác delete.");
  // A write whose text is not a string writes the empty text.
  EXPECT_EQ(answer(folder_call(folders_, quoted("docs"), quoted("write"), quoted("note.txt"), "null")), "");
  // The file held "short" until then, so a size of 0 shows that the null text emptied it rather
  // than being skipped.
  EXPECT_EQ(fs::file_size(root_ / "docs" / "note.txt"), 0u);
}

// What is not a file is refused at once with why, whatever its kind and however it is reached: a
// named pipe with no writer (whose plain open would wait for one for good), a socket, a device,
// a link to a pipe. A path holding a NUL is refused whole, not read up to the NUL.
TEST_F(FolderAccessTest, OnlyRegularFilesAreReadAndWritten) {
  const fs::path docs = root_ / "docs";
  ASSERT_EQ(::mkfifo((docs / "pipe").c_str(), 0600), 0);
  fs::create_symlink(docs / "pipe", docs / "to-pipe");
  // A link to an existing device gives the test a device without the rights needed to make one.
  fs::create_symlink("/dev/null", docs / "null");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (docs / "sock").string();
  // sun_path is a fixed array. The path must be strictly shorter, so that a zero byte of the
  // cleared `address` remains after it as its end.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the socket's entry in the folder; nothing needs to listen or connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  write_bytes(docs / "a.txt", "plain");

  // Builds the expected refusal; `doing` is the Vietnamese verb for the operation, "đọc" for read
  // and "ghi" for write.
  const auto refused = [](std::string_view path, std::string_view doing) {
    return "error: " + std::string(path) + " không phải tệp thường (ống, thiết bị hay socket) nên không " +
           std::string(doing) + " được.";
  };
  for (const char* path : {"pipe", "to-pipe", "sock", "null"}) {
    EXPECT_EQ(call("docs", "read", path), refused(path, "đọc")) << path;
    EXPECT_EQ(call("docs", "write", path, "x"), refused(path, "ghi")) << path;
    // Only opening is refused: exists still reports these entries as present.
    EXPECT_EQ(call("docs", "exists", path), "true") << path;
  }
  EXPECT_EQ(call("docs", "list", "pipe"), "error: Not a directory");
  EXPECT_EQ(call("docs", "read", "a.txt"), R"("plain")");
  ::close(listener);

  // The length is given because a plain C string would end at the NUL: 5 bytes of a.txt, the NUL,
  // then 16 bytes, 22 in all.
  const std::string with_nul("a.txt\0../../secret.txt", 22);
  for (const char* op : {"read", "exists", "list", "write"}) {
    EXPECT_EQ(call("docs", op, with_nul, "x"), "error: Đường dẫn " + with_nul + " có ký tự NUL.") << op;
  }
  // Had the path been cut at the NUL, the write in the loop would have replaced this content with
  // "x".
  EXPECT_EQ(read_bytes(docs / "a.txt"), "plain");
}

TEST_F(FolderAccessTest, AListingShowsEntriesWithoutFollowingLinks) {
  fs::create_directories(root_ / "docs" / "sub");
  write_bytes(root_ / "docs" / "a.txt", "abc");
  fs::create_directory_symlink(root_ / "docs" / "sub", root_ / "docs" / "link");
  write_bytes(root_ / "docs" / "sub" / "inner", "12345");
  const json::Value listed = *json::parse(call("docs", "list", ""));
  ASSERT_TRUE(listed.is_array());
  // A map makes the comparison independent of the order in which the folder gives its entries.
  std::map<std::string, std::string> seen;
  for (const json::Value& entry : listed.get_array()) {
    const json::Object& o = entry.get_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.begin()->key(), "name");
    seen[std::string(o.at("name").get_string())] = std::string(o.at("kind").get_string());
    // The size is compared for a.txt alone; those of the link and the folder are left unchecked.
    if (o.at("name") == "a.txt") {
      EXPECT_EQ(o.at("size"), 3);
    }
  }
  // The link points to a folder yet is listed as "file", which shows that its target was not
  // looked at.
  const std::map<std::string, std::string> expected = {{"a.txt", "file"}, {"link", "file"}, {"sub", "folder"}};
  EXPECT_EQ(seen, expected);
  // With a single entry the order cannot vary, so the exact text can be compared, member order
  // included.
  EXPECT_EQ(call("docs", "list", "sub/"), R"([{"name":"inner","kind":"file","size":5}])");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
