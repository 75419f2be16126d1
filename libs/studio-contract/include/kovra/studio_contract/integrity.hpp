#pragma once
// `integrity.json`: the SHA-256 of every other file of a package. Its pretty text is byte-exact,
// since the package's digest, its identity in install records and trust, is the hash of that text.

#include <map>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

struct StudioIntegrity {
  std::string algorithm;                    // "sha256"
  std::map<std::string, std::string> files;  // package path to 64 lower-case hex digits, byte order

  static Result<StudioIntegrity> from_value(const json::Value& value);
  static Result<StudioIntegrity> from_json_text(std::string_view text);
  // Appends the indented text: one member per line, paths in byte order, empty `files` as {}, no
  // line break after the closing brace. The packer passes two blanks.
  void write_json_pretty(std::string& out, std::string_view indent) const;
  static json::Value json_schema();  // definition StudioIntegrity
  bool operator==(const StudioIntegrity&) const = default;
};

// The inline schema of `files`: 1 to 10000 package paths, each to a lower-case SHA-256 digest.
json::Value integrity_files();

}  // namespace kovra::studio_contract
