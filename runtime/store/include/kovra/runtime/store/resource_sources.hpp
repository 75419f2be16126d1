#pragma once
// What a conversation resource may be made of: the bytes of one regular file that the run's task
// grant covers, read so that the open cannot leave the covered folder, and the MIME type of a
// resource name whose content really is of that type.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::store::resources {

inline constexpr std::string_view kPathDenied = "resource_path_denied";
inline constexpr std::string_view kSizeInvalid = "resource_size_invalid";
inline constexpr std::string_view kTypeUnsupported = "resource_type_unsupported";
inline constexpr std::string_view kTypeInvalid = "resource_type_invalid";
inline constexpr std::size_t kMaxResourceBytes = 10485760;

// The parts of a task grant that decide which files a resource may be read from. Paths are kept
// as stored: they are compared as given, never resolved.
struct SourceGrant {
  bool full_access = false;
  bool desktop = false;
  std::optional<std::string> workspace;
  std::optional<std::string> working_directory;
  std::vector<Attachment> attachments;

  // From the grant's JSON object (`mode`, `desktop`, `workspace`, `working_directory`,
  // `attachments`); members of other shapes count as absent.
  static SourceGrant from_value(const json::Value& grant);
};

// The bytes (1 to 10485760) of the file at `path`, when the grant covers it.
Result<std::string> read_source_file(const SourceGrant& grant, std::string_view path);

// The MIME type the resource name's extension gives, when the content is of that type.
Result<std::string> detect_type(std::string_view name, std::string_view content);

}  // namespace kovra::runtime::store::resources
