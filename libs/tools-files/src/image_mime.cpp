// Recognising the images `read` hands to the model.

#include "kovra/tools_files/image_read.hpp"

namespace kovra::tools_files::image_read {

std::optional<std::string_view> image_mime(std::string_view head) {
  if (head.size() >= 8 && head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (head.size() >= 3 && head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace kovra::tools_files::image_read
