#pragma once
// Runs the capture helper's loop on a thread over real pipes against a scripted world, so tests
// speak to it byte for byte as the runtime does.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "kovra/base/json.hpp"
#include "kovra/capture_helper/run.hpp"
#include "kovra/capture_wire/byte_stream.hpp"
#include "kovra/platform/scripted.hpp"

namespace kovra::capture_helper::testing {

class HelperRun {
 public:
  HelperRun() = default;
  ~HelperRun() {
    close_input();
    if (thread_.joinable()) thread_.join();
    if (out_read_ >= 0) ::close(out_read_);
  }

  void start() {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    in_write_ = in[1];
    out_read_ = out[0];
    const int in_read = in[0];
    const int out_write = out[1];
    thread_ = std::thread([this, in_read, out_write] {
      platform::Platform p = world.platform();
      capture_wire::FdSink sink(out_write);
      outcome_ = run(p, std::make_unique<capture_wire::FdSource>(in_read, true), sink);
      ::close(out_write);
      done_ = true;
    });
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(in_write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (in_write_ >= 0) ::close(in_write_);
    in_write_ = -1;
  }

  // One header line without its line feed; empty at end of output.
  std::string line() {
    std::string out;
    char c = 0;
    while (read_some(&c, 1)) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  json::Object header() {
    auto v = json::parse(line());
    if (!v || !v->is_object()) return {};
    return v->get_object();
  }
  std::string raw(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n && read_some(out.data() + got, 1)) ++got;
    out.resize(got);
    return out;
  }
  // Everything left, once the helper has ended.
  std::string rest() {
    std::string out;
    char c = 0;
    while (read_some(&c, 1)) out.push_back(c);
    return out;
  }

  // Waits for the loop to end: the exit status and what went to standard error.
  struct Ending {
    int status = -1;
    std::string error;
  };
  Ending finish() {
    if (thread_.joinable()) thread_.join();
    Ending e;
    e.status = outcome_ ? 0 : 1;
    if (!outcome_) e.error = "Error: " + outcome_.error().message;
    return e;
  }

  platform::ScriptedWorld world;

 private:
  bool read_some(char* c, std::size_t n) {
    const ssize_t r = ::read(out_read_, c, n);
    return r == static_cast<ssize_t>(n);
  }

  std::thread thread_;
  int in_write_ = -1;
  int out_read_ = -1;
  Result<void> outcome_;
  std::atomic<bool> done_{false};
};

// A BGRA image of one colour, `pad` spare bytes at the end of each row.
struct SolidImage {
  std::vector<std::uint8_t> bytes;
  platform::PixelImage image;
  SolidImage(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint32_t pad = 0) {
    const std::uint32_t row = w * 4 + pad;
    bytes.assign(std::size_t{row} * h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        auto* px = bytes.data() + std::size_t{y} * row + x * 4;
        px[0] = b;
        px[1] = g;
        px[2] = r;
        px[3] = 255;
      }
    }
    image = platform::PixelImage{w, h, row, platform::kPixelFormatBgra, bytes};
  }
  platform::CaptureSample complete() const {
    return platform::CaptureSample{0, image, platform::RectF{0, 0, double(image.width), double(image.height)}, 1.0};
  }
};

}  // namespace kovra::capture_helper::testing
