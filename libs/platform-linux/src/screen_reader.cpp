// Reading the X screen.

#include "kovra/platform_linux/screen_reader.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "x11_connection.hpp"

namespace kovra::platform_linux {
namespace {

// Reads one fixed rectangle of the root window on a connection of its own. The constructor tries
// to set up a shared memory image once; read then fills that image, or fetches a new one with
// XGetImage when there is none, and to_bgra scales the pixels into the caller's buffer.
class X11ScreenReader final : public ScreenReader {
 public:
  X11ScreenReader(XConnection connection, const platform::RectF& rect)
      : connection_(std::move(connection)),
        d_(connection_.get()),
        x_(static_cast<int>(rect.x)),
        y_(static_cast<int>(rect.y)),
        w_(static_cast<unsigned>(rect.width)),
        h_(static_cast<unsigned>(rect.height)) {
    if (x11_call(XShmQueryExtension, d_)) setup_shm();
  }
  // The server and Xlib let go of the image before the segment is unmapped. This body runs before
  // connection_ is destroyed, so the display is still open here.
  ~X11ScreenReader() override {
    if (image_ != nullptr) {
      x11_call(XShmDetach, d_, &shm_);
      XDestroyImage(image_);
      shmdt(shm_.shmaddr);
    }
  }

  // Gives false when the server returns no image or its pixels are not 32 bits wide; in both cases
  // bgra is left as it was.
  bool read(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bgra) override {
    const Window root = DefaultRootWindow(d_);
    XImage* image = nullptr;
    if (image_ != nullptr) {
      // A failed shared read ends as a null image and a false result; it does not turn to
      // XGetImage for that frame.
      if (x11_call(XShmGetImage, d_, root, image_, x_, y_, AllPlanes)) image = image_;
    } else {
      image = x11_call(XGetImage, d_, root, x_, y_, w_, h_, AllPlanes, ZPixmap);
    }
    if (image == nullptr) return false;
    const bool ok = image->bits_per_pixel == 32;
    if (ok) to_bgra(*image, width, height, bgra);
    // Only an image made by XGetImage belongs to this call. The shared one is reused by the next
    // read.
    if (image != image_) XDestroyImage(image);
    return ok;
  }

 private:
  // Leaves image_ either ready for shared reads or null, and null is what sends read to XGetImage.
  void setup_shm() {
    Visual* visual = DefaultVisual(d_, DefaultScreen(d_));
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    image_ = x11_call(XShmCreateImage, d_, visual, depth, ZPixmap, nullptr, &shm_, w_, h_);
    if (image_ == nullptr) return;
    // The size comes from the image's own row stride, which may include padding beyond the width.
    shm_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return;
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && x11_call(XShmAttach, d_, &shm_);
    // The sync makes the server handle the attach before the segment is marked for removal below.
    x11_call(XSync, d_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      // The data pointer is cleared first so that destroying the image cannot touch memory that is
      // no longer mapped.
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  // Picks the nearest source pixel by integer division: with 1080 source rows and 540 wanted, row
  // 1 reads source row 2. The product is taken in 64 bits so it cannot overflow. A zero width or
  // height runs no loop body, so nothing is divided by zero.
  static void to_bgra(const XImage& image, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{width} * height * 4);
    const bool same =
        static_cast<std::uint32_t>(image.width) == width && static_cast<std::uint32_t>(image.height) == height;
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
        // The fourth byte of the source is not carried over; every pixel is made opaque.
        dst[x * 4 + 3] = 255;
      }
    }
  }

  XConnection connection_;
  ::Display* d_;
  int x_, y_;
  unsigned w_, h_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
};

}  // namespace

std::unique_ptr<ScreenReader> ScreenReader::open(const platform::RectF& rect) {
  auto connection = open_display();
  if (!connection) return nullptr;
  return std::make_unique<X11ScreenReader>(std::move(connection), rect);
}

}  // namespace kovra::platform_linux
