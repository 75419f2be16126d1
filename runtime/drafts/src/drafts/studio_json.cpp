// Writing a Studio's studio.json.

#include "kovra/runtime/drafts/studio_json.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "draft_files.hpp"

namespace kovra::runtime::drafts {

Result<void> write_json_pretty(const std::filesystem::path& folder, const json::Value& value) {
  const auto partial = folder / std::string(kManifestPartial);
  const auto target = folder / std::string(kManifestFile);
  KOVRA_TRY_VOID(write_whole_file(partial, json::to_pretty_string(value)));
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    return Error("io", target.string() + ": " + std::strerror(errno));
  }
  return ok();
}

}  // namespace kovra::runtime::drafts
