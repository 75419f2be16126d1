// Bounded line reading of standard input.

#include "kovra/runtime/rpc/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kovra/base/utf8_check.hpp"

namespace kovra::runtime::rpc {

// Splits a descriptor's bytes into lines, with `next` refilling the buffer only once it is used
// up, so bytes after a line end wait for the next call. End of input and failure are both
// remembered, and after a failure every later line is unreadable.
bool LineReader::fill() {
  if (eof_ || failed_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

Line LineReader::next() {
  Line line;
  unicode::Utf8Check check;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) break;
    any = true;
    const char* start = buffer_ + begin_;
    std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) : available;
    // With a keep limit of 10, a 25-byte line gives 10 bytes of text, length 25 and `cut` set.
    std::size_t room = keep_limit_ > line.text.size() ? keep_limit_ - line.text.size() : 0;
    std::size_t kept = take < room ? take : room;
    line.text.append(start, kept);
    if (kept < take) line.cut = true;
    if (!check.feed(std::string_view(start, take))) failed_ = true;
    line.length += take;
    begin_ += take;
    if (newline) {
      ++begin_;
      break;
    }
  }
  if (failed_ || (any && !check.finish())) return Line{Line::Status::unreadable, {}, 0, false};
  if (!any) return Line{Line::Status::end, {}, 0, false};
  // In a cut line the last kept byte is not the line's last, so a "\r" there is content.
  if (!line.cut && !line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    --line.length;
  }
  line.status = Line::Status::line;
  return line;
}

}  // namespace kovra::runtime::rpc
