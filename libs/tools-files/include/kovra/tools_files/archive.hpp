#pragma once
// `archive_create`: a new ZIP archive of up to 128 regular files of the workspace, built in
// memory, staged beside its destination, read back and checked, then published by a hard link
// that never replaces an existing name. The same sources give the same bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/fd.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files::archive {

inline constexpr std::size_t kMaxMembers = 128;
inline constexpr std::uint64_t kMaxBytes = 67'108'864;

struct Member {
  std::string name;
  std::uint64_t size = 0;
  Fd file;
};

struct ArchivePlan {
  std::string file_name;
  Fd parent;
  std::vector<Member> members;
};

Result<ArchivePlan> plan(const Workspace& workspace, const json::Value& arguments);

// Writes the archive of the members to the staging file, flushes it and reads it back; answers
// the archive's size.
Result<std::uint64_t> write_and_verify(int staging, const std::vector<Member>& members);

// The archive operation of a call.
Result<json::Value> create(const Workspace& workspace, const json::Value& arguments);

// The member names the call would archive.
Result<json::Value> preview(const Workspace& workspace, const json::Value& arguments);

}  // namespace kovra::tools_files::archive
