#pragma once
// The folders bound to a core (granted folders and stores of kind "folder") and the host function
// `folder`: list, read, write and exists on paths inside them. Paths are checked as text; links
// are followed (the process sandbox bounds what they reach).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kovra/base/result.hpp"

namespace kovra::studio_worker_host {

// The largest file that may be read, and text that may be written, in bytes (32 MiB).
inline constexpr std::uint64_t kFolderLimit = 33554432;

struct FolderBinding {
  std::string path;
  bool writable = false;
};

// Folder name -> binding; names compare byte for byte.
using FolderMap = std::unordered_map<std::string, FolderBinding>;

// The host function `folder`: each argument is one JSON text as the core passed it (a text that
// does not parse counts as null): folder name, operation, relative path, text to write. The answer
// is a JSON text, or the empty text for "no value" (a write).
Result<std::string> folder_call(const FolderMap& folders, std::string_view name, std::string_view op,
                                std::string_view path, std::string_view text);

}  // namespace kovra::studio_worker_host
