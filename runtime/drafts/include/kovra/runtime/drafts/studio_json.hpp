#pragma once
// The one writer that puts a Studio's `studio.json` on disk: the pretty form (two-space indent,
// members in their order, empty containers as their two brackets, a final line feed), written to
// `studio.json.partial` and renamed over `studio.json`, so a reader never sees half a manifest.

#include <filesystem>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kManifestFile = "studio.json";
inline constexpr std::string_view kManifestPartial = "studio.json.partial";

// Writes `value` as `folder`/studio.json. A failed rename leaves the partial file behind.
Result<void> write_json_pretty(const std::filesystem::path& folder, const json::Value& value);

}  // namespace kovra::runtime::drafts
