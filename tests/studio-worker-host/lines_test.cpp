// The line reader and writer over real pipes: what one read_line gives, whole lines out.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/studio_worker_host/lines.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

// Runs the line reader and writer on real pipes. For reading, `feed` writes from a second thread
// while the test thread reads, then closes the write end, which is how the reader learns of the
// end. The tests join that thread before their Pipe is destroyed, since it works on the Pipe by
// reference.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    // Marks the end as closed, so the destructor does not close the same number again after `feed`
    // has.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Writes `bytes` to a pipe from another thread (it may be larger than the pipe holds), then closes it.
std::thread feed(Pipe& pipe, std::string bytes) {
  return std::thread([&pipe, bytes = std::move(bytes)] {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const ssize_t n = ::write(pipe.write_end(), rest.data(), rest.size());
      if (n <= 0) break;
      // One write may take only part of the bytes; the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pipe.close_write();
  });
}

TEST(LinesTest, ReadLineTrimsTheEndOnlyAndStopsAtBadUtf8) {
  // Far more than one pipe buffer usually holds, so the line has to be put together from several
  // reads.
  const std::string long_line(300000, 'x');
  Pipe pipe;
  // The third line ends in a tab, a space, a no-break space (C2 A0) and an ideographic space (E3
  // 80 80), and all of them are trimmed. The leading spaces of the first line stay.
  std::thread writer = feed(pipe, "  {\"a\":1}\r\n" "\n" "tab\t \xC2\xA0\xE3\x80\x80\n" + long_line + "\n" +
                                      "last without feed" + "\n" + "bad \xff line\n" + "after\n");
  FdLineSource source(pipe.read_end());
  EXPECT_EQ(source.read_line(), "  {\"a\":1}");
  EXPECT_EQ(source.read_line(), "");
  EXPECT_EQ(source.read_line(), "tab");
  EXPECT_EQ(source.read_line(), long_line);
  EXPECT_EQ(source.read_line(), "last without feed");
  // The line with 0xff ends the reading: "after" is never given, although it is valid.
  EXPECT_EQ(source.read_line(), std::nullopt);
  writer.join();
}

TEST(LinesTest, TheLastLineNeedsNoFeedAndTheEndGivesNothing) {
  Pipe pipe;
  std::thread writer = feed(pipe, "one\ntwo");
  FdLineSource source(pipe.read_end());
  EXPECT_EQ(source.read_line(), "one");
  EXPECT_EQ(source.read_line(), "two");
  EXPECT_EQ(source.read_line(), std::nullopt);
  EXPECT_EQ(source.read_line(), std::nullopt);
  writer.join();
}

TEST(LinesTest, WriteLineWritesWholeLinesAndIgnoresAClosedReader) {
  Pipe pipe;
  FdLineSink sink(pipe.write_end());
  write_value(sink, *json::parse(R"({"b":"é","a":[1.5,null]})"));
  sink.write_line("{}");
  pipe.close_write();
  std::string got(128, '\0');
  // Both lines are already in the pipe, so one read takes them together.
  got.resize(static_cast<std::size_t>(::read(pipe.read_end(), got.data(), got.size())));
  EXPECT_EQ(got, "{\"b\":\"é\",\"a\":[1.5,null]}\n{}\n");

  Pipe closed;
  ::close(closed.read_end());
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a pipe without a reader returns an error instead of ending
  // the process.
  FdLineSink lost(closed.write_end());
  lost.write_line("{}");  // no crash, no exception
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
