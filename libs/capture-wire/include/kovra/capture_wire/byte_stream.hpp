#pragma once
// Byte streams over file descriptors for the capture pipe: a buffered reader that reads exact
// counts and a writer that writes everything or reports why not. A write to a closed pipe comes
// back as an error (the programs that use these ignore SIGPIPE).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::capture_wire {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely; false at end of input or on a read error, whatever was read.
  virtual bool read_exact(std::span<std::uint8_t> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual Result<void> flush() = 0;
};

class FdSource final : public ByteSource {
 public:
  // With `owned`, the descriptor is closed when the source goes.
  explicit FdSource(int fd, bool owned = false) : fd_(fd), owned_(owned), buffer_(64 * 1024) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  bool read_exact(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  bool owned_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Unbuffered: a reply is written in at most three calls (header, raw bytes) and must be complete
// on the pipe once `flush` returns.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write_all(std::span<const std::uint8_t> bytes) override;
  Result<void> flush() override { return {}; }

 private:
  int fd_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kovra::capture_wire
