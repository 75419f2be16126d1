#pragma once
// `find` and `search`: a bounded, resumable walk of a directory tree in a fixed order. A page
// stops after 10000 examined entries or 200 matches and hands back a cursor with which the same
// query resumes exactly there; files that cannot be examined are listed as skipped.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kCursorMismatch =
    "The cursor belongs to a different file query. Start that query without a cursor.";
inline constexpr std::string_view kSearchDirectory =
    "The requested search directory cannot be read. Check its path and access permissions.";
}  // namespace text

inline constexpr std::size_t kMaxMatches = 200;
inline constexpr std::size_t kMaxExamined = 10000;
inline constexpr std::size_t kMatchChars = 500;
inline constexpr std::size_t kSkipDetails = 200;

// The query's fingerprint: the hash of the compact JSON array [root, tool, directory, query].
std::string query_fingerprint(std::string_view root, std::string_view tool, std::string_view directory,
                              std::string_view query);

Result<json::Value> lookup(const Workspace& call, std::string_view tool, std::string_view directory,
                           std::string_view query, const json::Value& cursor);

}  // namespace kovra::tools_files
