#pragma once
// How the files tool fails: plain messages (the sentence is the whole failure), system errors
// (fd.hpp) and rejections before anything was written (RejectedBeforeDispatch).

#include <string>
#include <string_view>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_files {

inline constexpr std::string_view kPlainCode = "file_tool_failed";

// A failure that is only its message.
Error message_error(std::string_view message);

Error rejection(std::string code, std::string reason, json::Value evidence);

// The kinds of system failure the files tool tells apart.
enum class IoKind { not_found, permission_denied, not_directory, other, not_io };
IoKind io_kind(const Error& error);

}  // namespace kovra::tools_files
