#pragma once
// The two reading tools: `read` (a page of a UTF-8 text file, or an image prepared for the model)
// and `list` (a page of a directory's entries in name order).

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kImageTooLarge = "Ảnh vượt giới hạn 50 MB.";
inline constexpr std::string_view kNotUtf8Whole =
    "Định dạng chưa được công cụ đọc hỗ trợ. Dùng tệp văn bản UTF-8 hoặc ảnh PNG/JPEG/WebP; không coi nội "
    "dung này đã được đọc.";
inline constexpr std::string_view kByteOffsetBoundary = "byte_offset phải ở ranh giới UTF-8.";
inline constexpr std::string_view kByteOffsetPastEnd = "byte_offset vượt cuối file.";
inline constexpr std::string_view kLineOffsetBudget = "Line offset requires scanning a large file. Use byte_offset.";
inline constexpr std::string_view kLargeNotUtf8 = "File không phải văn bản UTF-8 hoặc byte_offset sai ranh giới.";
inline constexpr std::string_view kLargeCutNoChar = "File không phải văn bản UTF-8 tại vị trí đọc.";
}  // namespace text

inline constexpr std::size_t kPageBytes = 64'000;
inline constexpr std::size_t kLargeReadBytes = 64'004;
inline constexpr std::size_t kSkipBudget = 8'388'608;
inline constexpr std::size_t kImageLimit = 50'000'000;
inline constexpr std::size_t kListPage = 200;

Result<json::Value> read(const Workspace& call, std::string_view path, const json::Value& arguments);
Result<json::Value> list(const Workspace& call, std::string_view path, const json::Value& arguments);

// True for the names of staging files (".kovra-<uuid>.tmp"), which the tools never show.
bool is_staging_name(std::string_view name);

}  // namespace kovra::tools_files
