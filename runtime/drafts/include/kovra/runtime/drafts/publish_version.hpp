#pragma once
// The version number a published draft is installed as, and writing it into the draft. A draft
// is installed under its own version when nothing is installed yet or when that version is newer
// than the installed one; otherwise the installed version's patch number goes up by one, so every
// publish installs a version greater than the last. Versions compare as three numbers; a
// pre-release or build suffix is not part of them.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::drafts {

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

// The text cut at its first '-' or '+', then exactly three '.'-separated runs of decimal digits,
// each fitting 64 bits ("007" reads as 7); anything else is none.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// The version to install: the draft's text as written when nothing is installed or when it is a
// triple greater than the installed one; else the installed triple with its patch raised by one.
// An installed version that is no triple fails with "Phiên bản đang cài … không có dạng a.b.c.".
Result<std::string> next_publish_version(std::string_view draft, const std::optional<std::string>& installed);

// Sets `version` in the folder's `studio.json` (an existing member keeps its place, a missing one
// goes last) and writes the document back in the pretty form, through `studio.json.partial` and a
// rename. A document that is not an object fails with "studio.json không phải một đối tượng.".
Result<void> set_manifest_version(const std::filesystem::path& folder, std::string_view version);

}  // namespace kovra::runtime::drafts
