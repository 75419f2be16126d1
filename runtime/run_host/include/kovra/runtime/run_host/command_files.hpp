#pragma once
// The files a shell command changed, recorded against its `exec` call: the folder of the task
// grant that is watched, the scan after the command and the rows that the conversation's results
// page shows with the call's result.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/run_host/changed_files.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host::command_files {

// The grant's working directory, else its workspace; none for the file system's root or for the
// person's home folder (`home`, the value of HOME when it is set), whatever separators end them.
std::optional<std::filesystem::path> watched_directory(const protocol::Permissions& grant, const char* home);

// One row per changed file whose path is UTF-8 text, in list order; rows written before a
// statement that fails stay.
Result<void> record(sqlite::Database& db, std::string_view invocation_id,
                    const std::vector<changed_files::ChangedFile>& files);

// After the command of the call `invocation_id` that started at `started`: the watched folder's
// changed files, listed on the blocking pool and recorded for the call. A list that cannot be
// stored is logged, never the call's failure: the command has run.
async::Task<Result<void>> record_changes(std::shared_ptr<services::RuntimeServices> services,
                                         protocol::Permissions grant, std::string invocation_id,
                                         std::chrono::system_clock::time_point started);

}  // namespace kovra::runtime::run_host::command_files
