// Choosing one text of a localized map for the person's language.

#include "kovra/studio_contract/localized_text.hpp"

#include "kovra/studio_contract/locales.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

std::string_view wanted_code(bool english) { return english ? "en" : "vi"; }

std::string pick_code(const LocalizedText& text, std::string_view code) {
  if (const auto found = text.find(std::string(code)); found != text.end()) return found->second;
  if (text.empty()) return {};
  return text.begin()->second;  // the map keeps its tags in byte order
}

}  // namespace

std::string localized_pick(const LocalizedText& text, bool english) { return pick_code(text, wanted_code(english)); }

std::string localized_text(const StudioManifest& manifest, bool english) {
  return pick_code(manifest.name, Locales::resolve(manifest, wanted_code(english)));
}

}  // namespace kovra::studio_contract
