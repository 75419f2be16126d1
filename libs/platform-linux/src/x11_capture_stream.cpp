// The XShm capture thread.

#include "x11_capture_stream.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <vector>

#include "x11_connection.hpp"

namespace kovra::platform_linux {
namespace {

using std::chrono::steady_clock;
constexpr auto kIdleEvery = std::chrono::milliseconds(500);

// Reads the root window's rectangle into BGRA rows; shared memory when the server allows it.
class RootReader {
 public:
  RootReader(::Display* d, int x, int y, unsigned w, unsigned h) : d_(d), x_(x), y_(y), w_(w), h_(h) {
    if (XShmQueryExtension(d_)) setup_shm();
  }
  ~RootReader() {
    if (image_ != nullptr) {
      XShmDetach(d_, &shm_);
      XDestroyImage(image_);
      shmdt(shm_.shmaddr);
    }
  }
  RootReader(const RootReader&) = delete;
  RootReader& operator=(const RootReader&) = delete;

  // The image, valid until the next read; null on failure.
  XImage* read() {
    const Window root = DefaultRootWindow(d_);
    if (image_ != nullptr) {
      if (!XShmGetImage(d_, root, image_, x_, y_, AllPlanes)) return nullptr;
      return image_;
    }
    if (fallback_ != nullptr) XDestroyImage(fallback_);
    fallback_ = XGetImage(d_, root, x_, y_, w_, h_, AllPlanes, ZPixmap);
    return fallback_;
  }
  void release_fallback() {
    if (fallback_ != nullptr) XDestroyImage(fallback_);
    fallback_ = nullptr;
  }

 private:
  void setup_shm() {
    Visual* visual = DefaultVisual(d_, DefaultScreen(d_));
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    image_ = XShmCreateImage(d_, visual, depth, ZPixmap, nullptr, &shm_, w_, h_);
    if (image_ == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d_, &shm_);
    XSync(d_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  ::Display* d_;
  int x_, y_;
  unsigned w_, h_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  XImage* fallback_ = nullptr;
};

// Copies the image into BGRA rows of the configured size (nearest pixel when it differs), the
// fourth byte set opaque: X11 leaves it undefined.
void to_bgra(const XImage& image, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
  out.resize(std::size_t{width} * height * 4);
  const bool same = static_cast<std::uint32_t>(image.width) == width && static_cast<std::uint32_t>(image.height) == height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t sy = same ? y : static_cast<std::uint32_t>(std::uint64_t{y} * image.height / height);
    const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t{sy} * image.bytes_per_line;
    std::uint8_t* dst = out.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t sx = same ? x : static_cast<std::uint32_t>(std::uint64_t{x} * image.width / width);
      const std::uint8_t* p = src + std::size_t{sx} * 4;
      dst[x * 4] = p[0];
      dst[x * 4 + 1] = p[1];
      dst[x * 4 + 2] = p[2];
      dst[x * 4 + 3] = 255;
    }
  }
}

void capture_loop(const std::atomic<bool>& stop, XConnection connection, platform::RectF rect,
                  platform::StreamConfig config, std::shared_ptr<platform::StreamSink> sink) {
  ::Display* d = connection.get();
  const auto w = static_cast<unsigned>(rect.width);
  const auto h = static_cast<unsigned>(rect.height);
  int damage_event = 0;
  int damage_error = 0;
  const bool damage = XDamageQueryExtension(d, &damage_event, &damage_error);
  Damage watch = damage ? XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty) : 0;
  RootReader reader(d, static_cast<int>(rect.x), static_cast<int>(rect.y), w, h);
  std::vector<std::uint8_t> bgra;
  bool dirty = true;
  auto last_frame = steady_clock::now() - std::chrono::seconds(1);
  auto last_status = last_frame;

  while (!stop.load()) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (damage && event.type == damage_event + XDamageNotify) dirty = true;
    }
    const auto now = steady_clock::now();
    if ((dirty || !damage) && now - last_frame >= config.min_frame_interval) {
      if (damage) XDamageSubtract(d, watch, 0, 0);
      dirty = false;
      XImage* image = reader.read();
      platform::CaptureSample sample;
      sample.status = static_cast<std::int32_t>(platform::SampleStatus::complete);
      if (image != nullptr && image->bits_per_pixel == 32) {
        to_bgra(*image, config.width, config.height, bgra);
        sample.image = platform::PixelImage{config.width, config.height, config.width * 4, platform::kPixelFormatBgra, bgra};
        sample.content_rect = platform::RectF{0, 0, double(config.width), double(config.height)};
        sample.scale = 1.0;
      }
      reader.release_fallback();
      sink->on_sample(sample);
      last_frame = last_status = now;
      continue;
    }
    if (now - last_status >= kIdleEvery) {
      sink->on_sample(platform::CaptureSample{static_cast<std::int32_t>(platform::SampleStatus::idle), std::nullopt,
                                              std::nullopt, std::nullopt});
      last_status = now;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  if (damage) XDamageDestroy(d, watch);
}

}  // namespace

kovra::Result<std::unique_ptr<platform::CaptureStream>> X11CaptureStream::start(
    const platform::RectF& rect, const platform::StreamConfig& config, std::shared_ptr<platform::StreamSink> sink) {
  auto connection = open_display();
  if (!connection) return kovra::Error("capture_unavailable", "Could not attach ScreenCaptureKit output");
  std::unique_ptr<X11CaptureStream> stream(new X11CaptureStream());
  stream->thread_ = std::thread(capture_loop, std::cref(stream->stop_), std::move(connection), rect, config,
                                std::move(sink));
  return std::unique_ptr<platform::CaptureStream>(std::move(stream));
}

X11CaptureStream::~X11CaptureStream() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kovra::platform_linux
