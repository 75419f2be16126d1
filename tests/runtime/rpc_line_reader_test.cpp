// The bounded request line reader.

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "kovra/runtime/rpc/line_reader.hpp"

namespace kovra::runtime::rpc {
namespace {

// Feeds `chunks` into a pipe from a thread of its own (so large inputs do not block) and reads
// every line with a reader keeping at most `keep` bytes.
std::vector<Line> read_all(std::vector<std::string> chunks, std::size_t keep) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The thread works on its own copies of the descriptor and the chunks. Its close at the end is
  // what gives the reader an end of input; without it the last next() would block forever.
  std::thread writer([fd = fds[1], chunks] {
    for (const auto& chunk : chunks) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        // A write to a pipe may take only part of the bytes, so the loop goes on from what is
        // left.
        auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  });
  LineReader reader(fds[0], keep);
  std::vector<Line> lines;
  // The entry that ends the loop is stored too, so the result finishes with an end or unreadable
  // entry and the expected lists must include it.
  for (;;) {
    auto line = reader.next();
    lines.push_back(line);
    if (line.status != Line::Status::line) break;
  }
  // Joining comes before closing the read end, since a write to a pipe without a reader raises
  // SIGPIPE. After an unreadable line nothing reads on, so the rest of such an input must fit in
  // the pipe or this join would hang.
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(RpcLineReader, SplitsBoundsAndChecksLines) {
  using S = Line::Status;
  struct Expected {
    S status;
    std::string text;
    std::size_t length;
    bool cut;
  };
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::size_t keep;
    std::vector<Expected> lines;
  };
  const std::string e_acute = "\xc3\xa9";
  // The length counts a line's bytes without its LF or CRLF, even those not kept: "abcdef" with
  // keep 4 gives "abcd", length 6, cut. Keeping goes by bytes, so keep 3 may split the two-byte
  // character and the line still counts as readable. Bytes beyond the limit are checked all the
  // same: "abcd\xff" with keep 2 is unreadable, and such an entry has no text and length 0.
  const std::vector<Case> cases = {
      {"lines and a last line without end",
       {"a\nbc\r\n\nd"},
       100,
       {{S::line, "a", 1, false},
        {S::line, "bc", 2, false},
        {S::line, "", 0, false},
        {S::line, "d", 1, false},
        {S::end, "", 0, false}}},
      {"a line over the keep limit is cut but counted",
       {"abcdef\nx\n"},
       4,
       {{S::line, "abcd", 6, true}, {S::line, "x", 1, false}, {S::end, "", 0, false}}},
      {"a character split between reads",
       {"\xc3", "\xa9\n"},
       100,
       {{S::line, e_acute, 2, false}, {S::end, "", 0, false}}},
      {"a character split at the keep limit",
       {"ab" + e_acute + "\n"},
       3,
       {{S::line, "ab\xc3", 4, true}, {S::end, "", 0, false}}},
      {"invalid bytes", {"ok\n\xff\n"}, 100, {{S::line, "ok", 2, false}, {S::unreadable, "", 0, false}}},
      {"invalid bytes past the keep limit", {"abcd\xff\n"}, 2, {{S::unreadable, "", 0, false}}},
      {"a surrogate", {"\xed\xa0\x80\n"}, 100, {{S::unreadable, "", 0, false}}},
      {"an overlong form", {"\xc0\xaf\n"}, 100, {{S::unreadable, "", 0, false}}},
      {"a character cut by the end of input", {"a\xc3"}, 100, {{S::unreadable, "", 0, false}}},
      {"empty input", {}, 100, {{S::end, "", 0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = read_all(c.chunks, c.keep);
    // The sizes must match before both lists are indexed together below.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].status, c.lines[i].status) << i;
      EXPECT_EQ(lines[i].text, c.lines[i].text) << i;
      EXPECT_EQ(lines[i].length, c.lines[i].length) << i;
      EXPECT_EQ(lines[i].cut, c.lines[i].cut) << i;
    }
  }
}

TEST(RpcLineReader, DrainsAHugeLineWithoutHoldingIt) {
  // The 64 chunks of 1 MiB hold no line end, so they form one line of 67,108,864 bytes that ends
  // with the first byte of the last chunk.
  std::vector<std::string> chunks(64, std::string(1 << 20, 'z'));
  chunks.push_back("\nnext\n");
  // Keeping one byte more than kLineLimit lets the kept text itself show that a line is over the
  // limit. The expectations below hold only while kLineLimit + 1 is less than 64 MiB.
  auto lines = read_all(chunks, kLineLimit + 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].length, 64u << 20);
  EXPECT_EQ(lines[0].text.size(), kLineLimit + 1);
  EXPECT_TRUE(lines[0].cut);
  EXPECT_EQ(lines[1].text, "next");
}

}  // namespace
}  // namespace kovra::runtime::rpc
