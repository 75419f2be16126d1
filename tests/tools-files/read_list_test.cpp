// Read and list pages: the page goldens, and paging that gives exactly what one pass gives.

#include <sys/time.h>

#include "tools-files/fixture.hpp"

namespace kovra::tools_files::testing {
namespace {

class ReadList : public Scratch {};

TEST_F(ReadList, WholeFilePages) {
  // Five bytes in three lines that start at bytes 0, 2 and 4; the last line has no newline but
  // still counts in total_lines.
  put(root_ / "abc.txt", "a\nb\nc");
  put(root_ / "empty.txt", "");
  // The first character takes bytes 0 and 1, so byte_offset 1 points into its middle.
  put(root_ / "two.txt", "\xc3\xa9x\n");
  const Workspace ws = open();
  const std::string abc = hash("a\nb\nc");
  struct Case {
    std::string args;
    std::string expected;
  };
  // Offsets count from 0 and start_line from 1: offset 1 with limit 1 gives "b\n", start_line 2
  // and next byte 4. Offset 7 is past the three lines and gives an empty page whose next_offset
  // falls back to 3. Limit 0 returns nothing and leaves next_offset at 1 with truncated true, so a
  // caller looping on it makes no progress. A negative offset and a non-numeric limit act like
  // absent ones. The refusal is a JSON string, hence its quotes.
  const std::vector<Case> cases = {
      {R"({"path":"empty.txt"})",
       R"({"path":"empty.txt","hash":")" + hash("") +
           R"(","content":"","start_line":1,"next_offset":0,"next_byte_offset":0,"truncated":false,"total_lines":0})"},
      {R"({"path":"abc.txt","offset":1,"limit":1})",
       R"({"path":"abc.txt","hash":")" + abc +
           R"(","content":"b\n","start_line":2,"next_offset":2,"next_byte_offset":4,"truncated":true,)"
           R"("total_lines":3})"},
      {R"({"path":"abc.txt","offset":7})",
       R"({"path":"abc.txt","hash":")" + abc +
           R"(","content":"","start_line":8,"next_offset":3,"next_byte_offset":5,"truncated":false,"total_lines":3})"},
      {R"({"path":"abc.txt","offset":1,"limit":0})",
       R"({"path":"abc.txt","hash":")" + abc +
           R"(","content":"","start_line":2,"next_offset":1,"next_byte_offset":2,"truncated":true,"total_lines":3})"},
      {R"({"path":"abc.txt","byte_offset":2})",
       R"({"path":"abc.txt","hash":")" + abc +
           R"(","content":"b\nc","start_line":1,"next_offset":3,"next_byte_offset":5,"truncated":false,)"
           R"("total_lines":3})"},
      {R"({"path":"abc.txt","offset":-3,"limit":"x"})",
       R"({"path":"abc.txt","hash":")" + abc +
           R"(","content":"a\nb\nc","start_line":1,"next_offset":3,"next_byte_offset":5,"truncated":false,)"
           R"("total_lines":3})"},
      {R"({"path":"two.txt","byte_offset":1})", R"("byte_offset phải ở ranh giới UTF-8.")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(call(ws, "read", c.args)), c.expected) << c.args;
  }
}

TEST_F(ReadList, LimitIsClampedAndLongLinesArePagedByBytes) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "l\n";
  put(root_ / "many.txt", many);
  // 99,999 ASCII bytes and a two-byte character across the 64,000-byte mark.
  std::string line(63'999, 'x');
  line += "\xc3\xa9";
  line += std::string(36'000, 'y');
  put(root_ / "line.txt", line);
  const Workspace ws = open();
  auto clamped = call(ws, "read", R"({"path":"many.txt","limit":5000})");
  // The limit of 5000 is cut to 2000 lines; at two bytes a line that is 4000 bytes of content.
  EXPECT_EQ(clamped.at("next_offset"), 2000);
  EXPECT_EQ(clamped.at("content").as_string().size(), 4000u);

  auto first = call(ws, "read", R"({"path":"line.txt"})");
  // The two-byte character occupies bytes 63,999 and 64,000, so a full 64,000-byte page would
  // split it; the page stops one byte earlier.
  EXPECT_EQ(first.at("content").as_string().size(), 63'999u);
  EXPECT_TRUE(first.at("next_offset").is_null());
  EXPECT_EQ(first.at("truncated"), true);
  auto second = call(ws, "read", R"({"path":"line.txt","byte_offset":63999})");
  EXPECT_EQ(std::string(first.at("content").as_string()) + std::string(second.at("content").as_string()), line);
}

TEST_F(ReadList, LargeFiles) {
  std::string three_mb;
  while (three_mb.size() < 3'000'000) three_mb += "line " + std::to_string(three_mb.size()) + "\n";
  put(root_ / "three.txt", three_mb);
  put(root_ / "long.txt", std::string(9'000'000, 'z'));
  // At 2,000,100 bytes this file is above the 2,000,000-byte whole-file limit, and its one
  // two-byte character sits at bytes 1000 and 1001.
  std::string split(2'000'100, 'a');
  split[1000] = '\xc3';
  split[1001] = '\xa9';
  put(root_ / "split.txt", split);
  const Workspace ws = open();

  auto tenth = call(ws, "read", R"({"path":"three.txt","offset":10,"limit":2})");
  // A refusal arrives as a JSON string, on which the member lookups below would throw, so the test
  // stops here and prints it.
  ASSERT_TRUE(tenth.is_object()) << json::to_string(tenth);
  // The page is cut from a file too large to be read whole, so there is no hash, and
  // whole_file_hash_available says so.
  EXPECT_TRUE(tenth.at("hash").is_null());
  EXPECT_EQ(tenth.at("start_line"), 11);
  EXPECT_EQ(tenth.at("file_size_bytes"), three_mb.size());
  const std::size_t at = [&] {
    std::size_t p = 0;
    for (int i = 0; i < 10; ++i) p = three_mb.find('\n', p) + 1;
    return p;
  }();
  const std::size_t end = three_mb.find('\n', three_mb.find('\n', at) + 1) + 1;
  EXPECT_EQ(tenth.at("content"), json::Value(three_mb.substr(at, end - at)));
  EXPECT_EQ(tenth.at("next_byte_offset"), end);
  EXPECT_EQ(tenth.at("whole_file_hash_available"), false);

  // Line offsets work on the 3 MB file above but are refused for this 9 MB one; a byte offset
  // still reaches its last ten bytes, with start_line null because the line is not known.
  EXPECT_EQ(call(ws, "read", R"({"path":"long.txt","offset":1})"),
            "Line offset requires scanning a large file. Use byte_offset.");
  auto by_byte = call(ws, "read", R"({"path":"long.txt","byte_offset":8999990})");
  EXPECT_EQ(by_byte.at("content"), json::Value(std::string(10, 'z')));
  EXPECT_TRUE(by_byte.at("start_line").is_null());
  EXPECT_EQ(by_byte.at("truncated"), false);
  EXPECT_EQ(call(ws, "read", R"({"path":"long.txt","byte_offset":9000001})"), "byte_offset vượt cuối file.");
  // Byte 1001 is the second byte of the character, so a page cannot start there.
  EXPECT_EQ(call(ws, "read", R"({"path":"split.txt","byte_offset":1001})"),
            "File không phải văn bản UTF-8 hoặc byte_offset sai ranh giới.");
  // A page that would end inside a character ends before it.
  auto cut = call(ws, "read", R"({"path":"split.txt","byte_offset":1})");
  ASSERT_TRUE(cut.is_object()) << json::to_string(cut);
  // Start 1 plus 64,000 bytes gives 64,001; the character at byte 1000 lies within the page and
  // counts as two bytes.
  EXPECT_EQ(cut.at("next_byte_offset"), 64'001u);
  auto before = call(ws, "read", R"({"path":"split.txt","byte_offset":0})");
  ASSERT_TRUE(before.is_object()) << json::to_string(before);
  EXPECT_EQ(before.at("content").as_string().size(), 64'000u);
}

TEST_F(ReadList, WholeFileLimitAndNonText) {
  put(root_ / "exact.txt", std::string(2'000'000, 'a'));
  put(root_ / "binary.txt", "\xff\xfe");
  put(root_ / "fake.png", "not an image at all");
  const Workspace ws = open();
  // Exactly 2,000,000 bytes is still read as a whole file, and one line without a newline counts
  // as 1.
  EXPECT_EQ(call(ws, "read", R"({"path":"exact.txt"})").at("total_lines"), 1);
  EXPECT_EQ(call(ws, "read", R"({"path":"binary.txt"})"),
            "Định dạng chưa được công cụ đọc hỗ trợ. Dùng tệp văn bản UTF-8 hoặc ảnh PNG/JPEG/WebP; không coi nội "
            "dung này đã được đọc.");
  // The .png ending does not decide the kind: content that is plain text is returned as text.
  EXPECT_EQ(call(ws, "read", R"({"path":"fake.png"})").at("content"), "not an image at all");
  auto fd = open_regular_file(ws, "exact.txt");
  ASSERT_TRUE(fd);
  put(root_ / "exact.txt", std::string(2'000'001, 'a'));  // grew after the open
  // The file was within the limit when opened and is one byte over it now, so read_whole_file has
  // to notice the excess while reading and not rely on the earlier size.
  auto grown = read_whole_file(std::move(fd->fd));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message, "File vượt giới hạn.");
}

TEST_F(ReadList, ListPagesGiveWhatOnePassGives) {
  for (int i = 0; i < 450; ++i) put(root_ / "big" / ("f" + std::to_string(1000 + i)), "");
  // A name of this staging form is left out of listings. It would sort before the f names, so
  // counting it would shift the pages and make the total 451.
  put(root_ / "big" / ".kovra-0b3f1c8e-4a1d-4f6e-9a7b-2c5d8e9f0a1b.tmp", "half");
  const Workspace ws = open();
  auto first = call(ws, "list", R"({"path":"big"})");
  EXPECT_EQ(first.at("entries").as_array().size(), 200u);
  EXPECT_EQ(first.at("next_offset"), 200);
  EXPECT_EQ(first.at("truncated"), true);
  auto last = call(ws, "list", R"({"path":"big","offset":400})");
  EXPECT_EQ(last.at("entries").as_array().size(), 50u);
  EXPECT_EQ(last.at("next_offset"), 450);
  EXPECT_EQ(last.at("truncated"), false);

  std::vector<std::string> paged;
  // The offsets run 0, 200, 400; the third page holds 50 entries and has truncated false, which
  // ends the loop.
  for (std::uint64_t offset = 0;;) {
    auto page = call(ws, "list", R"({"path":"big","offset":)" + std::to_string(offset) + "}");
    for (const auto& e : page.at("entries").as_array()) paged.emplace_back(e.at("name").as_string());
    offset = page.at("next_offset").to_number<std::uint64_t>();
    if (!page.at("truncated").as_bool()) break;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 450; ++i) expected.push_back("f" + std::to_string(1000 + i));
  EXPECT_EQ(paged, expected);  // in order, each once, no staging file
}

TEST_F(ReadList, ALargeSettledFolderListedAgainShowsLaterChanges) {
  for (int i = 0; i < 2100; ++i) put(root_ / "big" / ("f" + std::to_string(10000 + i)), "");
  // Creating files has just updated the folder's times, so they are set back an hour after the
  // last put to make the folder look settled.
  const timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes((root_ / "big").c_str(), old), 0);
  const Workspace ws = open();
  // Gives the last name on the page that starts at the offset. That page must not be empty, since
  // back() needs an element; from 2000 there are 100 entries or more.
  const auto last_name = [&](std::uint64_t offset) {
    auto page = call(ws, "list", R"({"path":"big","offset":)" + std::to_string(offset) + "}");
    return std::string(page.at("entries").as_array().back().at("name").as_string());
  };
  EXPECT_EQ(last_name(2000), "f12099");
  EXPECT_EQ(last_name(2000), "f12099");  // from the kept listing
  put(root_ / "big" / "zz", "");         // moves the folder's times
  EXPECT_EQ(last_name(2000), "zz");
  // The rename leaves the number of entries at 2101, so a check of the count alone would miss this
  // change.
  fs::rename(root_ / "big" / "zz", root_ / "big" / "zy");
  EXPECT_EQ(last_name(2000), "zy");
}

TEST_F(ReadList, ListEntryKindsAndOrder) {
  put(root_ / "b.txt", "");
  put(root_ / "B.txt", "");
  fs::create_directories(root_ / "dir");
  // The link points at a folder but is reported as a symlink with directory false. B.txt comes
  // before a_link because names sort by byte value, capitals first.
  fs::create_symlink(root_ / "dir", root_ / "a_link");
  const Workspace ws = open();
  EXPECT_EQ(json::to_string(call(ws, "list", R"({"path":""})")),
            R"({"entries":[{"name":"B.txt","directory":false,"symlink":false},)"
            R"({"name":"a_link","directory":false,"symlink":true},)"
            R"({"name":"b.txt","directory":false,"symlink":false},)"
            R"({"name":"dir","directory":true,"symlink":false}],"next_offset":4,"truncated":false})");
}

}  // namespace
}  // namespace kovra::tools_files::testing
