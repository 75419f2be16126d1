// The version rules of a publish.

#include "kovra/runtime/drafts/publish_version.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

#include "kovra/base/json.hpp"
#include "kovra/runtime/drafts/studio_json.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;

// Chooses the version a draft is installed as and writes it into the draft's manifest.
// next_publish_version compares the draft's number with the installed one through
// parse_version_triple, and set_manifest_version stores the chosen number.
constexpr std::string_view kNotAnObject = "studio.json không phải một đối tượng.";

std::optional<std::uint64_t> decimal(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // from_chars would accept leading digits and stop, so every character is checked first: "1a" and
  // "-1" give nothing. "007" gives 7, and a number past 64 bits gives nothing.
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::coded("io", path.string() + ": cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::coded("io", path.string() + ": cannot be read");
  return text;
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  // A suffix is cut before parsing, so "1.2.3-beta+5" counts as 1.2.3.
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto value = decimal(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

Result<std::string> next_publish_version(std::string_view draft, const std::optional<std::string>& installed) {
  // With nothing installed the draft's text is taken as it stands, without being parsed.
  if (!installed) return std::string(draft);
  const auto current = parse_version_triple(*installed);
  if (!current) return Error::coded("studio", "Phiên bản đang cài " + *installed + " không có dạng a.b.c.");
  // Over an installed 1.2.9, a draft at 1.3.0 is kept with any suffix it has; a draft at 1.2.9, or
  // one that does not parse, becomes 1.2.10.
  if (const auto wanted = parse_version_triple(draft); wanted && *wanted > *current) return std::string(draft);
  // The largest patch number has no successor; installing a smaller version instead would be worse.
  if (current->patch == std::numeric_limits<std::uint64_t>::max()) return Error::coded("studio_version_exhausted");
  return std::to_string(current->major) + "." + std::to_string(current->minor) + "." +
         std::to_string(current->patch + 1);
}

Result<void> set_manifest_version(const fs::path& folder, std::string_view version) {
  const fs::path path = folder / std::string(kManifestFile);
  KOVRA_TRY(const auto text, read_text(path));
  KOVRA_TRY(auto document, json::parse(text));
  auto* fields = document.if_object();
  if (fields == nullptr) return Error::coded("studio", kNotAnObject);
  // Assigning keeps an existing member in its place; a new one is appended.
  (*fields)["version"] = json::String(version);
  return write_json_pretty(folder, document);
}

}  // namespace kovra::runtime::drafts
