// Images for the model: recognised by signature, passed on when small, shrunk step by step, and a
// decompression bomb refused from its header.

#include <vips/vips.h>

#include <random>

#include "tools-files/fixture.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/tools_files/image_read.hpp"

namespace kovra::tools_files::image_read {
namespace {

// An image encoded by libvips: noise when `noisy`, else flat grey; with an alpha band when asked.
std::string make_image(int width, int height, bool alpha, bool noisy, std::string_view format) {
  // libvips must be initialised before its other calls. Repeating this is harmless, so each call
  // to the helper can do it.
  VIPS_INIT("test");
  const int bands = alpha ? 4 : 3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * bands, 128);
  if (noisy) {
    std::mt19937 rng(1);
    for (auto& p : pixels) p = static_cast<unsigned char>(rng());
  }
  if (alpha) {
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. A value
    // below 255 makes the transparency real, and it replaces any noise written there.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 200;
  }
  VipsImage* image =
      vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  const int rc = format == "png" ? vips_pngsave_buffer(image, &buffer, &length, "compression", 1, nullptr)
                                 : vips_jpegsave_buffer(image, &buffer, &length, "Q", 95, nullptr);
  g_object_unref(image);
  EXPECT_EQ(rc, 0);
  // The encoder allocates the buffer with GLib, so the bytes are copied out before g_free releases
  // it.
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // Handles one bit per turn without a branch: 0 - 1 wraps to all ones and lets the polynomial
    // through, while 0 - 0 masks it out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Builds a PNG chunk: length, type, data, CRC. The length counts the data alone, but the CRC
// covers the type as well.
std::string chunk(std::string_view type, std::string_view data) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

// A few dozen bytes that declare a 100,000 by 100,000 RGBA image.
std::string bomb() {
  std::string ihdr = {0, 1, static_cast<char>(0x86), static_cast<char>(0xA0), 0, 1, static_cast<char>(0x86),
                      static_cast<char>(0xA0), 8, 6, 0, 0, 0};
  const std::string idat = {0x78, static_cast<char>(0x9C), 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Lengths and CRCs are correct, so a reader gets as far as the declared size instead of stopping
  // at a malformed chunk. Decoded at four bytes a pixel, the image would take 40 GB.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

TEST(ImageRead, Signatures) {
  struct Case {
    std::string head;
    std::optional<std::string_view> mime;
  };
  // The near misses show that a RIFF container needs the WEBP tag at offset 8, and that two bytes
  // of a JPEG signature or seven of a PNG one are not enough.
  const std::vector<Case> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"RIFF1234WAVE", std::nullopt},
      {"\xFF\xD8", std::nullopt},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_mime(c.head), c.mime) << c.head;
}

TEST(ImageRead, ShrinkStepsAndFormats) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
    std::uint32_t width, height;
    bool scaled;
  };
  // A side over 2000 is scaled to 2000 with the proportions kept: 2001 by 10 gives a height of
  // 9.995, rounded to 10. Further steps take three quarters, rounded down, so 1125 gives 843 and
  // 632 gives 474.
  const std::vector<Case> cases = {
      {"small flat png passes", make_image(2000, 1000, false, false, "png"), "image/png", 2000, 1000, false},
      {"one pixel too wide", make_image(2001, 10, false, false, "png"), "image/jpeg", 2000, 10, true},
      {"alpha stays png", make_image(2400, 1200, true, false, "png"), "image/png", 2000, 1000, true},
      // Noise hardly compresses: 2000, 1500, 1125, 843 and 632 are all too large as RGBA PNG.
      {"noisy rgba shrinks in steps", make_image(2400, 2400, true, true, "png"), "image/png", 474, 474, true},
      // Noise at 1000 pixels is too heavy as JPEG too: the next step is three quarters of it.
      {"small but heavy jpeg shrinks from its own size", make_image(1000, 1000, false, true, "jpeg"),
       "image/jpeg", 750, 750, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = c.bytes;
    auto prepared = prepare(c.bytes, *image_mime(c.bytes));
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->mime, c.mime);
    EXPECT_EQ(prepared->width, c.width);
    EXPECT_EQ(prepared->height, c.height);
    EXPECT_EQ(prepared->scaled_from.has_value(), c.scaled);
    EXPECT_LE(prepared->bytes.size(), kMaxBytes);
    // An image within the limits must come back byte for byte, not encoded again.
    if (!c.scaled) {
      EXPECT_EQ(prepared->bytes, original);
    }
  }
}

TEST(ImageRead, BrokenImagesAndBombs) {
  // At 2500 pixels wide the image has to be shrunk, which forces decoding. Cutting off the second
  // half leaves the header readable, so the failure comes from the pixel data and gives a
  // different message.
  std::string damaged = make_image(2500, 100, false, true, "jpeg");
  damaged.resize(damaged.size() / 2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bomb", bomb(), "Ảnh hỏng hoặc không đọc được kích thước."},
      {"no header", "\xFF\xD8\xFF garbage", "Ảnh hỏng hoặc không đọc được kích thước."},
      {"damaged data", damaged, "Ảnh hỏng, không giải mã được."},
  };
  for (const auto& c : cases) {
    // The dereference needs a recognised signature, which is why even the garbage case starts with
    // the JPEG bytes.
    auto prepared = prepare(c.bytes, *image_mime(c.bytes));
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message, c.expected) << c.name;
  }
}

class ImageTool : public testing::Scratch {};

// The two names are swapped on purpose: the PNG is called .txt and the text .png, so only the
// content can decide how each is returned.
TEST_F(ImageTool, ReadReturnsTheImageWhateverTheName) {
  const std::string png = make_image(30, 20, false, false, "png");
  put(root_ / "picture.txt", png);
  put(root_ / "text.png", "plain text\n");
  const Workspace ws = open();
  auto image = execute(ws, "read", args(R"({"path":"picture.txt"})"));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->at("hash"), json::Value(hash(png)));
  EXPECT_EQ(image->at("source"), "attached_file");
  EXPECT_EQ(image->at("observation_id").as_string().size(), 36u);
  EXPECT_EQ(image->at("content_type"), "image/png");
  EXPECT_EQ(image->at("width"), 30);
  // At 30 by 20 nothing is scaled, so the encoded bytes are those of the file and match the hash
  // above.
  EXPECT_EQ(image->at("image_base64"), json::Value(base64::encode(png)));
  // The key is absent for an unscaled image, not present with a null value.
  EXPECT_EQ(image->as_object().if_contains("scaled_from"), nullptr);
  EXPECT_EQ(execute(ws, "read", args(R"({"path":"text.png"})"))->at("content"), "plain text\n");
}

}  // namespace
}  // namespace kovra::tools_files::image_read
