#pragma once
// Images handed to the model through `read`: recognised by their leading bytes, passed on when
// small, otherwise decoded once and re-encoded smaller until they fit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::tools_files::image_read {

namespace text {
inline constexpr std::string_view kBadHeader = "Ảnh hỏng hoặc không đọc được kích thước.";
inline constexpr std::string_view kBadData = "Ảnh hỏng, không giải mã được.";
inline constexpr std::string_view kStillTooLarge = "Ảnh vẫn quá lớn sau khi thu nhỏ.";
}  // namespace text

inline constexpr std::uint32_t kPassSide = 2000;
inline constexpr std::size_t kMaxBytes = 703'125;
inline constexpr std::uint32_t kSmallestSide = 256;
inline constexpr std::uint64_t kDecodeMemory = 512ull << 20;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PreparedImage {
  std::string bytes;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<Size> scaled_from;
};

std::optional<std::string_view> image_mime(std::string_view head);

Result<PreparedImage> prepare(std::string bytes, std::string_view mime);

}  // namespace kovra::tools_files::image_read
