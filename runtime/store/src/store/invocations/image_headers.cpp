// Image dimensions read from the header alone: a resource's size limit is checked without
// decoding a single pixel.

#include <cstdint>
#include <string>

#include "kovra/runtime/store/resources.hpp"

namespace kovra::runtime::store::resources {
namespace {

// What each reader refuses a header with.
constexpr std::string_view kPngUnreadable = "Image header unreadable: png";
constexpr std::string_view kGifUnreadable = "Image header unreadable: gif";
constexpr std::string_view kJpegUnreadable = "Image header unreadable: jpeg";
constexpr std::string_view kWebpUnreadable = "Image header unreadable: webp";
constexpr std::string_view kUnknownUnreadable = "Image header unreadable: unknown format";

// The cast matters where char is signed: 0xFF would otherwise widen to 0xFFFFFFFF and spoil the
// shifts. None of these readers check bounds, so the caller must check the size first.
std::uint32_t byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
// Bytes 01 02 read as 258 here and as 513 in le16.
std::uint32_t be16(std::string_view s, std::size_t i) { return byte(s, i) << 8 | byte(s, i + 1); }
std::uint32_t le16(std::string_view s, std::size_t i) { return byte(s, i) | byte(s, i + 1) << 8; }
std::uint32_t le24(std::string_view s, std::size_t i) { return le16(s, i) | byte(s, i + 2) << 16; }
std::uint32_t be32(std::string_view s, std::size_t i) { return be16(s, i) << 16 | be16(s, i + 2); }

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Eight signature bytes and a four-byte chunk length put the chunk name at 12, width at 16 and
// height at 20, so 24 bytes are enough.
Result<Size> png_size(std::string_view c) {
  if (c.size() < 24 || c.substr(12, 4) != "IHDR") return Error::coded("image", kPngUnreadable);
  return Size{be32(c, 16), be32(c, 20)};
}

Result<Size> gif_size(std::string_view c) {
  if (c.size() < 10) return Error::coded("image", kGifUnreadable);
  return Size{le16(c, 6), le16(c, 8)};
}

// Walks the JPEG markers to the first start-of-frame.
Result<Size> jpeg_size(std::string_view c) {
  // Starts past the two-byte start-of-image marker, which image_size has already matched.
  std::size_t i = 2;
  while (i + 4 <= c.size()) {
    if (byte(c, i) != 0xFF) return Error::coded("image", kJpegUnreadable);
    const std::uint32_t marker = byte(c, i + 1);
    // Repeated 0xFF bytes are padding before a marker, so the walk moves one byte and looks again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone; reading a length after them would take the next marker's bytes
    // for one.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    const std::uint32_t length = be16(c, i + 2);
    // C4, C8 and CC lie within the frame range but carry no frame dimensions.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Marker, length and precision fill five bytes, then height and width take two each; height
      // comes first in the data, hence the swapped offsets below.
      if (i + 9 > c.size()) return Error::coded("image", kJpegUnreadable);
      return Size{be16(c, i + 7), be16(c, i + 5)};
    }
    // The length counts its own two bytes, so less than 2 is malformed. From i=2, a length of 16
    // leads to 20.
    if (length < 2) return Error::coded("image", kJpegUnreadable);
    i += 2 + length;
  }
  return Error::coded("image", kJpegUnreadable);
}

Result<Size> webp_size(std::string_view c) {
  // Both the VP8X and the VP8 branch read up to byte 29.
  if (c.size() < 30) return Error::coded("image", kWebpUnreadable);
  const std::string_view chunk = c.substr(12, 4);
  // Stored as size minus one, so zero means one pixel.
  if (chunk == "VP8X") return Size{le24(c, 24) + 1, le24(c, 27) + 1};
  if (chunk == "VP8L") {
    if (byte(c, 20) != 0x2F) return Error::coded("image", kWebpUnreadable);
    // Width minus one sits in the low 14 bits and height minus one in the next 14.
    const std::uint32_t bits = byte(c, 21) | byte(c, 22) << 8 | byte(c, 23) << 16 | byte(c, 24) << 24;
    return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8 ") {
    if (byte(c, 23) != 0x9D || byte(c, 24) != 0x01 || byte(c, 25) != 0x2A) {
      return Error::coded("image", kWebpUnreadable);
    }
    // The upper two bits of each field hold a scaling hint, not size.
    return Size{le16(c, 26) & 0x3FFF, le16(c, 28) & 0x3FFF};
  }
  return Error::coded("image", kWebpUnreadable);
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> image_size(std::string_view content) {
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return png_size(content);
  if (content.starts_with("\xFF\xD8\xFF")) return jpeg_size(content);
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return gif_size(content);
  if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return webp_size(content);
  return Error::coded("image", kUnknownUnreadable);
}

}  // namespace kovra::runtime::store::resources
