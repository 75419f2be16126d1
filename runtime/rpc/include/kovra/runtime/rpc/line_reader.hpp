#pragma once
// The request line reader of standard input: 8 KiB reads, a line ends at "\n" (a "\r" before it
// is dropped), and no line is ever held beyond what its limit needs: the rest of a longer line is
// read and thrown away, so a line without an end cannot exhaust memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::runtime::rpc {

// Longest line admitted to parsing in general, and longest line kept at all (host methods whose
// records carry large members, such as system skills or a rendered page image).
inline constexpr std::size_t kLineLimit = 131072;
inline constexpr std::size_t kLargeLineLimit = 16 * 1024 * 1024;

struct Line {
  enum class Status { line, end, unreadable };
  Status status = Status::end;
  std::string text;       // at most the keep limit
  std::size_t length = 0; // the whole line's length in bytes, line end excluded
  bool cut = false;       // `text` holds only the first part of the line
};

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t keep_limit = kLargeLineLimit) : fd_(fd), keep_limit_(keep_limit) {}

  // The next line; `end` once the input is over (a last line without "\n" still counts as a
  // line), `unreadable` on a read error or bytes that are not UTF-8.
  Line next();

 private:
  bool fill();

  int fd_;
  std::size_t keep_limit_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace kovra::runtime::rpc
