// File-descriptor streams of the capture pipe.

#include "kovra/capture_wire/byte_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovra/base/fd.hpp"

namespace kovra::capture_wire {

FdSource::~FdSource() {
  if (owned_) ::close(fd_);
}

bool FdSource::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(end_ - begin_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return true;
}

Result<void> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::coded("io", fd::error_text("Could not write to standard output", errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kovra::capture_wire
