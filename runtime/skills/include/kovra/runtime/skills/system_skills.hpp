#pragma once
// The desktop app's system skills (host method `skills.system`) and the version order their
// `kovra-min-desktop` is compared in.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::skills {

// The version system skills are measured against.
inline constexpr std::string_view kRuntimeVersion = "0.5.0-beta.13";

// A semantic version: three numbers, an optional pre-release and optional build metadata. Build
// metadata breaks a tie last: a version without it is less than the same version with it.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  static Result<SemVer> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// Installs or refreshes each submitted system skill in the desktop scope, in one transaction on
// the caller's locked connection; answers {installed, refused}.
Result<json::Object> sync_system_skills(sqlite::Database& db, const std::vector<json::Value>& skills);

}  // namespace kovra::runtime::skills
