#pragma once
// `edit` and `write`: the change is staged in a temporary file beside the target, checked against
// the hash the caller last read, published atomically (a hard link for a new file, a rename over an
// existing one) and read back.

#include <functional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kMissingFilename = "Missing filename";
inline constexpr std::string_view kSymlinkTarget = "Không sửa đè symlink; chọn file đích trong dự án.";
inline constexpr std::string_view kCurrentTooLarge = "File vượt giới hạn ghi hoặc đọc toàn bộ.";
inline constexpr std::string_view kEditMissingFile = "File không tồn tại.";
inline constexpr std::string_view kMissingOldText = "Missing old_text";
inline constexpr std::string_view kNotUnique = "Đoạn sửa phải khớp duy nhất.";
inline constexpr std::string_view kMissingNewText = "Missing new_text";
inline constexpr std::string_view kMissingContent = "Missing content";
inline constexpr std::string_view kNewTooLarge = "File mới quá lớn.";
inline constexpr std::string_view kChangedAfterWrite = "File đã đổi sau khi ghi; cần đối chiếu.";
inline constexpr std::string_view kNothingWritten =
    "Nothing was written. Check the path and the file's current contents.";
inline constexpr std::string_view kHashConflict =
    "The file changed. Read its current contents and hash before editing.";
}  // namespace text

inline constexpr std::size_t kDiffChars = 64'000;
// Staging files older than this are a crash's leftovers: no write holds one that long.
inline constexpr int kLeftoverSeconds = 3600;

Result<json::Value> edit_write(const Workspace& call, std::string_view tool, std::string_view path,
                               const json::Value& arguments);

// The file_hash_conflict rejection.
Error hash_conflict(std::string_view path, const std::optional<std::string>& current_hash);

// Occurrences of `needle` in `text`, non-overlapping, scanned from the start; the first one's
// position is stored when found.
std::size_t count_occurrences(std::string_view text, std::string_view needle, std::size_t* first);

// The first 64,000 characters of a diff, and whether it had more.
std::pair<std::string, bool> cut_diff(std::string diff);

// Removes staging files older than kLeftoverSeconds from an open directory. Best effort.
void remove_leftovers(int dir);

namespace detail {
// Seams for tests: the write of the staged bytes, the removal of the staging name after a
// publication, and a moment between staging and the re-check.
struct WriteHooks {
  std::function<Result<void>(int fd, std::string_view bytes)> write_staged;
  std::function<int(int dir, const char* name)> remove_staged;
  std::function<void()> before_recheck;
};
WriteHooks& write_hooks();
}  // namespace detail

}  // namespace kovra::tools_files
