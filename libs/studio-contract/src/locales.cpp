// The locale table of a manifest and the choice of a tag from it.

#include "kovra/studio_contract/locales.hpp"

#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

std::vector<std::string> Locales::keys(const StudioManifest& manifest) {
  if (!manifest.locales.empty()) return manifest.locales;
  std::vector<std::string> out;
  out.reserve(manifest.name.size());
  for (const auto& [tag, text] : manifest.name) out.push_back(tag);  // the map keeps byte order
  return out;
}

std::string Locales::resolve(const StudioManifest& manifest, std::string_view requested) {
  const auto table = keys(manifest);
  if (table.empty()) return std::string(requested);
  for (const auto& tag : table) {
    if (tag == requested) return tag;
  }
  for (const auto& tag : table) {
    if (primary_subtag(tag) == primary_subtag(requested)) return tag;
  }
  return table.front();
}

}  // namespace kovra::studio_contract
