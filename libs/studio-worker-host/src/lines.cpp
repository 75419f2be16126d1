// The line reader and writer of the worker's protocol, and the input channel's order: lines an
// outside request set aside come before new input.

#include "kovra/studio_worker_host/lines.hpp"

#include <unistd.h>

#include <cerrno>

#include "kovra/base/unicode.hpp"

namespace kovra::studio_worker_host {

// Ill-formed UTF-8 gives nullopt, as the end of input does in read_line.
std::optional<std::string> line_text(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(unicode::trim_end(bytes));
}

bool FdLineSource::fill() {
  if (ended_) return false;
  // Consumed bytes are dropped only once they fill half the buffer, which limits copying: at 60 of
  // 100 the last 40 move to the front, at 40 nothing moves.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end and a read error are both final: later calls return false without reading.
    ended_ = true;
    failed_ = n < 0;
    return false;
  }
}

std::optional<std::string> FdLineSource::read_line() {
  std::size_t searched = start_;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', searched);
    if (lf != std::string::npos) {
      const std::string_view bytes(buffer_.data() + start_, lf + 1 - start_);
      start_ = lf + 1;
      return line_text(bytes);
    }
    searched = buffer_.size();
    // Kept relative to `start_`, because fill may shift the buffer: `start_` 60 and `searched` 100
    // become 0 and 40. The search then resumes at the new bytes and does not rescan a long line.
    const std::size_t offset = searched - start_;
    if (!fill()) break;
    searched = start_ + offset;
  }
  // A read error gives nothing, also for the bytes read before it.
  if (failed_ || start_ == buffer_.size()) return std::nullopt;
  // A last line without a newline still counts.
  const std::string_view bytes(buffer_.data() + start_, buffer_.size() - start_);
  start_ = buffer_.size();
  return line_text(bytes);
}

void FdLineSink::write_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  // Held until the whole line is out, so lines from several threads do not mix even when a write
  // is partial.
  const std::lock_guard lock(mutex_);
  std::string_view rest(whole);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_value(LineSink& sink, const json::Value& value) { sink.write_line(json::to_string(value)); }

std::optional<std::string> InputChannel::next_line() {
  if (pending.empty()) return reader->read_line();
  // Moved out first, since pop_front destroys the element.
  std::string line = std::move(pending.front());
  pending.pop_front();
  return line;
}

}  // namespace kovra::studio_worker_host
