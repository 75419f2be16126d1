// The Studio icon's type and its data URL.

#include "kovra/studio_contract/icons.hpp"

#include "kovra/base/base64.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::studio_contract {
namespace {

// Only text is folded to lower case, so lower_suffix must already be lower case.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const auto tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

bool content_matches(std::string_view mime, std::string_view bytes) {
  if (mime == "image/png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  // The length test has to come first, since substr(8, 4) throws on fewer than 8 bytes. Bytes 4 to
  // 7 hold the RIFF size and are not compared.
  if (mime == "image/webp") return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
  // Handles every type not named above, so a new type in icon_mime needs its own branch here. The
  // tag may stand anywhere, because an XML declaration or a comment can precede it.
  return unicode::is_valid_utf8(bytes) && bytes.find("<svg") != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> icon_mime(std::string_view path) {
  if (path.size() <= 3) return std::nullopt;
  if (ends_with_ascii_ci(path, ".png")) return "image/png";
  if (ends_with_ascii_ci(path, ".webp")) return "image/webp";
  if (ends_with_ascii_ci(path, ".svg")) return "image/svg+xml";
  return std::nullopt;
}

Result<std::string> icon_data_url(std::string_view path, std::string_view bytes) {
  // Runs before the content is scanned or encoded; an icon of exactly kMaxIconBytes passes.
  if (bytes.size() > kMaxIconBytes) {
    return Error::coded(kIconInvalidCode, "Biểu tượng vượt quá " + std::to_string(kMaxIconBytes / 1024) + " KB.");
  }
  const auto mime = icon_mime(path);
  if (!mime) return Error::coded(kIconInvalidCode, "Biểu tượng phải là PNG, WebP hoặc SVG.");
  // The type comes from the file name alone, so a PNG renamed to .webp is refused here.
  if (!content_matches(*mime, bytes)) {
    return Error::coded(kIconInvalidCode, "Nội dung biểu tượng không khớp với định dạng của nó.");
  }
  return "data:" + std::string(*mime) + ";base64," + base64::encode(bytes);
}

}  // namespace kovra::studio_contract
