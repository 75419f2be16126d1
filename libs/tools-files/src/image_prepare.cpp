// Image preparation on libvips: the header is read (and its pixel count checked) before anything
// is decoded, the image is decoded once, and each shrink step scales the decoded original.

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/image_read.hpp"
#include "vips_library.hpp"

namespace kovra::tools_files::image_read {

namespace {

// Only reached once prepare() found the library loaded and started.
const VipsLibrary& vips() { return *vips_library(); }

struct Unref {
  void operator()(VipsImage* image) const { vips().g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

std::string vips_message() {
  std::string text = vips().vips_error_buffer();
  vips().vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Error failure(std::string_view message) {
  const std::string cause = vips_message();
  const Error e = message_error(message);
  if (cause.empty()) return e;
  json::Object params = e.params ? *e.params : json::Object();
  params.insert_or_assign("cause", cause);
  return Error::coded(Error::Code::read(e.code), e.message, std::move(params));
}

// Reads the header only; pixels are decoded when the image is first used. A decode stops at the
// first error or warning (a truncated or damaged stream), read in one top-to-bottom pass.
Result<Image> load(const std::string& bytes, std::string_view mime) {
  VipsImage* out = nullptr;
  void* data = const_cast<char*>(bytes.data());
  int rc = -1;
  if (mime == "image/jpeg") {
    rc = vips().vips_jpegload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                              VIPS_FAIL_ON_WARNING, nullptr);
  } else if (mime == "image/png") {
    rc = vips().vips_pngload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                             VIPS_FAIL_ON_WARNING, nullptr);
  } else {
    rc = vips().vips_webpload_buffer(data, bytes.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                              VIPS_FAIL_ON_WARNING, nullptr);
  }
  if (rc != 0 || out == nullptr) return failure(text::kBadHeader);
  return Image(out);
}

// Decodes every pixel into memory. libvips 8.14 reports a tile that failed to decode in its
// error buffer but does not always fail the copy that asked for it, so the buffer is checked too
// (preparations take turns, so the buffer holds only this decode's errors).
Result<Image> decode(VipsImage* header) {
  vips().vips_error_clear();
  VipsImage* decoded = vips().vips_image_copy_memory(header);
  if (decoded == nullptr) return failure(text::kBadData);
  Image owned(decoded);
  if (*vips().vips_error_buffer() != '\0') return failure(text::kBadData);
  // The copy keeps the loader's mark of a top-to-bottom source, which would make every scaling
  // read it through a line cache although it now sits in memory.
  vips().vips_image_remove(decoded, VIPS_META_SEQUENTIAL);
  return owned;
}

// The target dimensions of an image fitted into a square of `side`.
Size fit(Size from, std::uint32_t side) {
  const std::uint32_t longest = std::max(from.width, from.height);
  const double scale = static_cast<double>(side) / longest;
  const auto w = static_cast<std::uint32_t>(std::max(1.0, std::round(from.width * scale)));
  const auto h = static_cast<std::uint32_t>(std::max(1.0, std::round(from.height * scale)));
  return {w, h};
}

Result<Image> scaled(VipsImage* decoded, Size from, Size to) {
  if (to.width == from.width && to.height == from.height) {
    (vips().g_object_ref)(decoded);  // parenthesised: GLib also defines it as a macro
    return Image(decoded);
  }
  // A plain Lanczos-3 reduction of the original. vips_resize would first box-shrink by a whole
  // factor first, a pass over the whole original that costs more than the kernel it spares.
  VipsImage* out = nullptr;
  const double h = static_cast<double>(from.width) / to.width;
  const double v = static_cast<double>(from.height) / to.height;
  if (vips().vips_reduce(decoded, &out, h, v, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
    return failure(text::kBadData);
  return Image(out);
}

// Collects the encoder's output and stops it once the bytes can no longer fit: the output only
// grows, and the scaling upstream runs only as far as the encoder has asked, so an attempt that
// is too large costs a fraction of a whole encode.
struct BoundedOutput {
  std::string bytes;
  bool over = false;
};

gint64 write_bounded(VipsTargetCustom*, const void* data, gint64 length, BoundedOutput* out) {
  if (out->bytes.size() + static_cast<std::size_t>(length) > kMaxBytes) {
    out->over = true;
    return -1;
  }
  out->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

// The encoded bytes, or nothing when they would exceed the byte limit.
Result<std::optional<std::string>> encode(VipsImage* image, bool alpha) {
  VipsImage* rgb = nullptr;
  if (vips().vips_colourspace(image, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    return failure("Image encoding failed");
  Image owned_rgb(rgb);
  VipsImage* banded = nullptr;
  const int bands = alpha ? 4 : 3;
  if (vips().vips_extract_band(rgb, &banded, 0, "n", std::min(bands, rgb->Bands), nullptr) != 0) {
    return failure("Image encoding failed");
  }
  Image owned_banded(banded);
  VipsImage* bytes8 = nullptr;
  if (vips().vips_cast_uchar(banded, &bytes8, nullptr) != 0) return failure("Image encoding failed");
  Image owned8(bytes8);
  BoundedOutput out;
  VipsTargetCustom* target = vips().vips_target_custom_new();
  vips().g_signal_connect_data(target, "write", G_CALLBACK(write_bounded), &out, nullptr, GConnectFlags{});
  const int rc = alpha ? vips().vips_pngsave_target(bytes8, reinterpret_cast<VipsTarget*>(target), nullptr)
                       : vips().vips_jpegsave_target(bytes8, reinterpret_cast<VipsTarget*>(target), "Q", 85, nullptr);
  vips().g_object_unref(target);
  if (out.over) {
    vips().vips_error_clear();  // the refused write is no failure of this image
    return std::optional<std::string>();
  }
  if (rc != 0) return failure("Image encoding failed");
  return std::optional<std::string>(std::move(out.bytes));
}

}  // namespace

Result<PreparedImage> prepare(std::string bytes, std::string_view mime) {
  if (vips_library() == nullptr) return message_error(text::kBadHeader);
  KOVRA_TRY(Image header, load(bytes, mime));
  const Size size{static_cast<std::uint32_t>(vips().vips_image_get_width(header.get())),
                  static_cast<std::uint32_t>(vips().vips_image_get_height(header.get()))};
  const std::uint32_t longest = std::max(size.width, size.height);
  if (longest <= kPassSide && bytes.size() <= kMaxBytes) {
    return PreparedImage{std::move(bytes), std::string(mime), size.width, size.height, std::nullopt};
  }
  // A decompression bomb is refused from its header, before a pixel is decoded.
  const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;
  const std::uint64_t sample = vips().vips_format_sizeof(vips().vips_image_get_format(header.get()));
  const auto bands = static_cast<std::uint64_t>(std::max(4, vips().vips_image_get_bands(header.get())));
  if (pixels > kDecodeMemory || pixels * bands * sample > kDecodeMemory) {
    return message_error(text::kBadHeader);
  }
  // One preparation at a time from here: the decode reads libvips's process-wide error buffer,
  // which encodes stopped at the byte limit write to. libvips spreads each one over its threads.
  static std::mutex turn;
  std::lock_guard<std::mutex> lock(turn);
  KOVRA_TRY(Image decoded, decode(header.get()));
  header.reset();
  const bool alpha = vips().vips_image_hasalpha(decoded.get()) != 0;
  std::uint32_t side = std::min(kPassSide, longest);
  for (;;) {
    const Size target = side < longest ? fit(size, side) : size;
    KOVRA_TRY(Image image, scaled(decoded.get(), size, target));
    KOVRA_TRY(std::optional<std::string> encoded, encode(image.get(), alpha));
    if (encoded) {
      return PreparedImage{std::move(*encoded), alpha ? "image/png" : "image/jpeg",
                           static_cast<std::uint32_t>(vips().vips_image_get_width(image.get())),
                           static_cast<std::uint32_t>(vips().vips_image_get_height(image.get())), size};
    }
    if (side <= kSmallestSide) return message_error(text::kStillTooLarge);
    side = side * 3 / 4 < kSmallestSide + 1 ? kSmallestSide : side * 3 / 4;
  }
}

}  // namespace kovra::tools_files::image_read
