#include "kovra/agent_types/hosted_options.hpp"

#include <array>
#include <charconv>

#include "kovra/agent_types/hosted_options_codecs.hpp"

namespace kovra::agent_types::hosted {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  if (domain.find("://") != std::string_view::npos) return false;
  // Any byte outside ASCII belongs to a character outside the allowed set.
  for (char c : domain) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool valid_model(std::string_view model) {
  if (model.empty() || model.size() > 64) return false;
  for (char c : model) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// An optional single "+" then ASCII digits (leading zeros allowed) fitting 32 bits unsigned.
std::optional<std::uint32_t> read_dimension(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_size(std::string_view size) {
  if (size == "auto") return true;
  auto cut = size.find('x');
  if (cut == std::string_view::npos) return false;
  for (auto part : {size.substr(0, cut), size.substr(cut + 1)}) {
    auto v = read_dimension(part);
    if (!v || *v < 256 || *v > 4096 || *v % 16 != 0) return false;
  }
  return true;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed) {
    if (a == value) return true;
  }
  return false;
}

}  // namespace

std::string auto_() { return "auto"; }
std::string png() { return "png"; }

Result<void> WebSearchOptions::validate() const {
  if (!allowed_domains.empty() && !blocked_domains.empty())
    return Error::coded("web_search_conflicting_domain_filters");
  if (max_uses && (*max_uses < 1 || *max_uses > 100)) return Error::coded("web_search_invalid_limit");
  for (const auto* list : {&allowed_domains, &blocked_domains}) {
    for (const auto& domain : *list) {
      if (!valid_domain(domain)) return Error::coded("web_search_invalid_domain");
    }
  }
  if (allowed_domains.size() + blocked_domains.size() > 100) return Error::coded("web_search_too_many_domains");
  return ok();
}

Result<WebSearchOptions> WebSearchOptions::from_json(std::string_view text) {
  return json::read_text<WebSearchOptions>(text);
}
Result<WebSearchOptions> WebSearchOptions::from_value(const json::Value& value) {
  return json::read_value<WebSearchOptions>(value);
}
void WebSearchOptions::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::write_text(sink, *this);
}
json::Value WebSearchOptions::to_value() const { return json::to_json_value(*this); }

Result<void> ImageGenerationOptions::validate() const {
  static constexpr std::array<std::string_view, 4> kQualities = {"low", "medium", "high", "auto"};
  static constexpr std::array<std::string_view, 3> kFormats = {"png", "jpeg", "webp"};
  static constexpr std::array<std::string_view, 3> kActions = {"generate", "edit", "auto"};
  if (!valid_model(model)) return Error::coded("image_generation_invalid_model");
  if (!valid_size(size)) return Error::coded("image_generation_invalid_size");
  if (!one_of(quality, kQualities)) return Error::coded("image_generation_invalid_quality");
  if (!one_of(output_format, kFormats)) return Error::coded("image_generation_invalid_format");
  if (!one_of(action, kActions)) return Error::coded("image_generation_invalid_action");
  if (background) {
    if (*background == "transparent") {
      if (output_format == "jpeg") return Error::coded("image_generation_transparent_jpeg");
    } else if (*background != "auto" && *background != "opaque") {
      return Error::coded("image_generation_invalid_background");
    }
  }
  return ok();
}

Result<ImageGenerationOptions> ImageGenerationOptions::from_json(std::string_view text) {
  return json::read_text<ImageGenerationOptions>(text);
}
Result<ImageGenerationOptions> ImageGenerationOptions::from_value(const json::Value& value) {
  return json::read_value<ImageGenerationOptions>(value);
}
void ImageGenerationOptions::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::write_text(sink, *this);
}
json::Value ImageGenerationOptions::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_types::hosted
