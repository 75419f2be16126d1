// The rows of the files a command changed.

#include "kovra/runtime/store/command_files.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

Result<void> record_command_file(sqlite::Database& db, std::string_view invocation_id, std::string_view path,
                                 std::int64_t size) {
  return detail::exec(db, "INSERT OR REPLACE INTO command_files VALUES(?1,?2,?3)", invocation_id, path, size);
}

}  // namespace kovra::runtime::store
