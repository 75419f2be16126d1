#pragma once
// The worker's line protocol: one JSON value per line in each direction. The reader validates
// UTF-8 and trims trailing white space; the writer writes a whole line and flushes it. The input
// channel adds the queue of lines an outside request set aside for the request loop.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::studio_worker_host {

// Where input lines come from. Nothing means the input is over: end of input, a read error, or a
// line that is not UTF-8 (which ends the worker like the end of input).
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::optional<std::string> read_line() = 0;
};

// Where output lines go: `line` is one compact JSON text without its line feed.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// A line's text as read_line gives it: nothing when `bytes` is not UTF-8, else the bytes without
// their trailing Unicode White_Space (the line feed and a carriage return included); leading white
// space stays.
std::optional<std::string> line_text(std::string_view bytes);

// Lines of a file descriptor (standard input in the worker): the bytes up to and including the
// next line feed, or up to the end of input when none follows. Lines have no length limit.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  std::optional<std::string> read_line() override;

 private:
  // Reads more bytes into buffer_; false at the end of input or on a read error.
  bool fill();

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Whole lines to a file descriptor (standard output in the worker), each followed by a line feed,
// under one lock so lines never interleave. A failed write is ignored: the worker goes on and
// ends with its input.
class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Writes `value` compactly as one line.
void write_value(LineSink& sink, const json::Value& value);

// The worker's one hold on its input, shared by the request loop and the outside requests.
struct InputChannel {
  explicit InputChannel(LineSource& source) : reader(&source) {}

  // The loop's next line: the oldest set-aside line, else one from the reader.
  std::optional<std::string> next_line();

  LineSource* reader;
  // Lines read while an outside request waited for its reply, oldest first.
  std::deque<std::string> pending;
  // The number of the last outside request; ids are "kovra-worker-" and the number.
  std::uint64_t next_request = 0;
};

}  // namespace kovra::studio_worker_host
