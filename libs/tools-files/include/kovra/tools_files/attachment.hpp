#pragma once
// Files and folders attached to a message may be read even without a granted project: a call
// whose absolute `path` lies in an attachment runs, read-only, in a workspace rooted there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_files/workspace.hpp"

namespace kovra::tools_files {

namespace text {
inline constexpr std::string_view kAttachmentReadOnly =
    "Tài nguyên đính kèm chỉ được cấp quyền đọc; chọn dự án để sửa.";
inline constexpr std::string_view kAttachmentEscaped = "Tài nguyên đã trỏ ra ngoài phạm vi đính kèm.";
inline constexpr std::string_view kAttachmentFileOnlyRead =
    "Tệp đính kèm chỉ hỗ trợ đọc đúng tệp; chọn thư mục để tìm kiếm.";
inline constexpr std::string_view kInvalidPath = "Đường dẫn không hợp lệ";
inline constexpr std::string_view kNotUtf8Path = "Đường dẫn không phải UTF-8";
}  // namespace text

// An attachment of the task grant: a canonical absolute path, its name and "file" or "directory".
struct Attachment {
  std::string path;
  std::string name;
  std::string kind;
};

struct AttachmentCall {
  Workspace workspace;
  json::Value arguments;  // `path` relative to the workspace
};

// Nothing when the call does not concern an attachment; else the read-only workspace (which
// withholds the `withheld` folders as a granted workspace does) and the rewritten arguments, or the
// refusal.
Result<std::optional<AttachmentCall>> attachment_workspace(const std::vector<Attachment>& attachments,
                                                           std::string_view tool, const json::Value& arguments,
                                                           const std::vector<std::string>& withheld = {});

}  // namespace kovra::tools_files
