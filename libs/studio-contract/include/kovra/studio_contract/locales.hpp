#pragma once
// The languages a Studio speaks, most preferred first, and the choice of one of them for the
// language a person uses.

#include <string>
#include <string_view>
#include <vector>

namespace kovra::studio_contract {

struct StudioManifest;

struct Locales {
  // The manifest's `locales` when it has any, otherwise the tags of its `name` in byte order.
  static std::vector<std::string> keys(const StudioManifest& manifest);
  // The table's tag equal to the requested one, else the first with the same primary subtag, else
  // the first; the request itself when the table is empty. Byte comparisons throughout.
  static std::string resolve(const StudioManifest& manifest, std::string_view requested);
};

}  // namespace kovra::studio_contract
