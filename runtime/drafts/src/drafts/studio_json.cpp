// Writing a Studio's studio.json.

#include "kovra/runtime/drafts/studio_json.hpp"

#include "draft_files.hpp"

namespace kovra::runtime::drafts {

// Serializes the value as pretty-printed JSON and hands write_and_rename the folder, partial name
// and final name to write under.
Result<void> write_json_pretty(const std::filesystem::path& folder, const json::Value& value) {
  return write_and_rename(folder, kManifestPartial, kManifestFile, json::to_pretty_string(value));
}

}  // namespace kovra::runtime::drafts
