#pragma once
// Reads of the person's projects and of the folders conversations work in.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kOtherProject = "Hội thoại thuộc dự án khác. Tạo tác vụ mới trong dự án cần dùng.";

// The project record of `id`; "project_not_found" when there is none.
Result<json::Value> project_by_id(Store::Locked& store, std::string_view id);

// The project of a conversation or of a project id (null for none); a conversation of another
// project than the one named is refused.
Result<json::Value> conversation_project(Store::Locked& store, const std::optional<std::string>& conversation_id,
                                         const std::optional<std::string>& project_id);

// The work folder recorded for the conversation, if any.
Result<std::optional<std::string>> conversation_folder(Store::Locked& store, std::string_view conversation_id);
// Records `path` as the conversation's work folder; the first one recorded stays.
Result<void> remember_conversation_folder(Store::Locked& store, std::string_view conversation_id,
                                          std::string_view path);

}  // namespace kovra::runtime::store
