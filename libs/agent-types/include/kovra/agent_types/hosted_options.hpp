#pragma once
// Options with which a run asks the model provider for its own hosted web search and image
// generation. Their compact text is compared, hashed and measured by several users (the hosted
// configuration key, execution snapshots, model fingerprints), so equal options give equal bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types::hosted {

// Default of `size`, `quality` and `action`. Named with a trailing underscore: `auto` is a keyword.
std::string auto_();
// Default of `output_format`.
std::string png();

struct WebSearchOptions {
  std::vector<std::string> allowed_domains;  // kept as given: no trimming, folding or de-duplication
  std::vector<std::string> blocked_domains;
  std::optional<std::uint32_t> max_uses;

  // The first failing test's code: "web_search_conflicting_domain_filters",
  // "web_search_invalid_limit", "web_search_invalid_domain" or "web_search_too_many_domains".
  Result<void> validate() const;

  static Result<WebSearchOptions> from_json(std::string_view text);
  static Result<WebSearchOptions> from_value(const json::Value& value);
  // Appends the compact text; cannot fail.
  void to_json(std::string& out) const;
  json::Value to_value() const;

  bool operator==(const WebSearchOptions&) const = default;
};

struct ImageGenerationOptions {
  // Held as the texts given (compared byte for byte, passed to the provider unchanged).
  std::string model;
  std::string size = auto_();
  std::string quality = auto_();
  std::string output_format = png();
  std::optional<std::string> background;
  std::string action = auto_();

  // The first failing test's code, "image_generation_invalid_model" ... (action is tested before
  // background).
  Result<void> validate() const;

  static Result<ImageGenerationOptions> from_json(std::string_view text);
  static Result<ImageGenerationOptions> from_value(const json::Value& value);
  void to_json(std::string& out) const;
  json::Value to_value() const;

  bool operator==(const ImageGenerationOptions&) const = default;
};

}  // namespace kovra::agent_types::hosted
