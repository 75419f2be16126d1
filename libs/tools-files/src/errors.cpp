// Failure constructors of the files tool.

#include "kovra/tools_files/errors.hpp"

#include <cerrno>

#include "kovra/base/result.hpp"
#include "kovra/tools_files/fd.hpp"

namespace kovra::tools_files {

Error message_error(std::string_view message) { return Error::coded(kPlainCode, message); }

Error rejection(std::string code, std::string reason, json::Value evidence) {
  return agent_core::invocation::RejectedBeforeDispatch{std::move(code), std::move(reason), std::move(evidence)}
      .error();
}

IoKind io_kind(const Error& error) {
  const int e = error_number(error);
  switch (e) {
    case 0: return IoKind::not_io;
    case ENOENT: return IoKind::not_found;
    case EACCES:
    case EPERM: return IoKind::permission_denied;
    case ENOTDIR: return IoKind::not_directory;
    default: return IoKind::other;
  }
}

}  // namespace kovra::tools_files
