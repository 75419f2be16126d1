// Encoding projected images with libpng, libjpeg-turbo and libwebp.

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdio>

#include "kovra/tools_computer/image.hpp"

namespace kovra::tools_computer::image {
namespace {

// libpng calls this repeatedly as output becomes ready; its io pointer is the string registered in
// encode_png with png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// encode_png. The message is dropped.
void png_fail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }

Result<std::string> encode_png(const Rgba& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
  // A failed png struct leaves info null too, so the single check below covers both allocations.
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::coded("computer_session", "Could not encode the screenshot");
  }
  // Created before setjmp, so that a jump out of libpng does not skip its construction or
  // destruction and its memory is released on the failure path as well.
  std::vector<png_bytep> rows(image.height);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return Error::coded("computer_session", "Could not encode the screenshot");
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  // Screens are mostly flat areas: the fastest level with adaptive filters keeps them small.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The rows point straight into the image, four bytes per pixel, with no copy; the cast only
    // satisfies libpng's signature. The offset is computed in size_t, since a 32-bit product could
    // overflow on a large image.
    rows[y] = const_cast<png_bytep>(&image.pixels[std::size_t{y} * image.width * 4]);
  }
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegFailure {
  // Has to stay the first member: libjpeg hands back only a pointer to this part, and jpeg_fail
  // casts it to the whole struct to reach the jump buffer.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process. Like the png handler, it must
// not return.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

}  // namespace

Result<std::string> encode_jpeg(const Rgba& image, int quality) {
  jpeg_compress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.base);
  failure.base.error_exit = jpeg_fail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return Error::coded("computer_session", "Could not encode the screenshot");
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  // A libjpeg-turbo extension that reads four-byte pixels directly and ignores the alpha, so no
  // RGB copy is needed. It is set before jpeg_set_defaults, which chooses its settings from the
  // input colour space.
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, which is what moves this loop on.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&image.pixels[std::size_t{info.next_scanline} * image.width * 4]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer and its size are complete only after jpeg_finish_compress, and the bytes are copied
  // out before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

namespace {

Result<std::string> encode_webp(const Rgba& image) {
  std::uint8_t* buffer = nullptr;
  // The stride is in bytes, hence width times four. The encoder reports failure only by a size of
  // 0.
  const std::size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                  static_cast<int>(image.height),
                                                  static_cast<int>(image.width * 4), &buffer);
  if (size == 0) {
    WebPFree(buffer);
    return Error::coded("computer_session", "Could not encode the screenshot");
  }
  std::string out(reinterpret_cast<const char*>(buffer), size);
  WebPFree(buffer);
  return out;
}

}  // namespace

// An unknown format is answered as PNG here, whereas encode refuses it, so this function does not
// validate a format.
std::string_view content_type(std::string_view format) {
  if (format == "webp") return "image/webp";
  if (format == "jpeg") return "image/jpeg";
  return "image/png";
}

Result<std::string> encode(const Rgba& image, std::string_view format) {
  // Starts out as the error, so a format that matches no branch falls through to it.
  Result<std::string> encoded = Error::coded("computer_session", "Unsupported screenshot format");
  if (format == "png") encoded = encode_png(image);
  else if (format == "jpeg") encoded = encode_jpeg(image, 85);
  else if (format == "webp") encoded = encode_webp(image);
  // The limit applies to the compressed bytes, so it can be tested only after encoding. An
  // encoding error skips it and is returned unchanged.
  if (encoded && encoded->size() > kMaxEncodedBytes) {
    return Error::coded("computer_session", "Projected image too large; request a smaller region");
  }
  return encoded;
}

}  // namespace kovra::tools_computer::image
