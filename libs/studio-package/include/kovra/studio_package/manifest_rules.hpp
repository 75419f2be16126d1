#pragma once
// What the contract schema cannot say about a manifest: relations between its members, and
// between the manifest and the files of its package. The packer and the reader run the same rules,
// so what packs reads back; the first rule broken gives the one sentence the person sees.

#include <map>
#include <string>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_package {

// `files`: the package's files by package path (an integrity record's `files`, or the packer's
// digests); only membership is asked of it.
Result<void> validate_manifest(const studio_contract::StudioManifest& manifest,
                               const std::map<std::string, std::string>& files);

}  // namespace kovra::studio_package
