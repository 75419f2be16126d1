// Recording the files an `exec` command changed.

#include "kovra/runtime/run_host/command_files.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/command_files.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host::command_files {
namespace {

// The path's text without the separators that end it ("/" stays "/").
std::string trimmed(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Compares text only and resolves no links. Path equality works by elements, so "/home/an//" and
// "/home//an" both match "/home/an".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() ||
         std::filesystem::path(trimmed(a.native())) == std::filesystem::path(trimmed(b.native()));
}

changed_files::Instant instant_of(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Rounds down rather than toward zero, so the nanoseconds are never negative, even before the
  // epoch: -1.25 s becomes -2 s and 750000000 ns, where a plain cast would give -1 s and
  // -250000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
}

}  // namespace

// The working directory wins over the workspace. No folder means no scan, and that is also the
// answer for the file system's root and for the home folder itself; a folder below home is still
// watched.
std::optional<std::filesystem::path> watched_directory(const protocol::Permissions& grant, const char* home) {
  const auto& chosen = grant.working_directory ? grant.working_directory : grant.workspace;
  if (!chosen) return std::nullopt;
  const std::filesystem::path folder(*chosen);
  // "/" and "///" both trim to "/", whose relative part is empty, while "/srv/" trims to "/srv"
  // and leaves "srv".
  if (std::filesystem::path(trimmed(folder.native())).relative_path().empty()) return std::nullopt;
  if (home != nullptr && same_folder(folder, std::filesystem::path(home))) return std::nullopt;
  return folder;
}

Result<void> record(sqlite::Database& db, std::string_view invocation_id,
                    const std::vector<changed_files::ChangedFile>& files) {
  for (const auto& file : files) {
    const std::string& path = file.path.native();
    // A name that is not valid UTF-8 is passed over on its own; the files after it are still
    // recorded.
    if (!unicode::is_valid_utf8(path)) continue;
    KOVRA_TRY_VOID(store::record_command_file(db, invocation_id, path, static_cast<std::int64_t>(file.size)));
  }
  return ok();
}

// Runs after the command and answers ok on each path, so neither an unwatched folder nor a failed
// write changes the command's result. The scan compares modification times with `started`, which
// therefore has to be taken before the command begins.
async::Task<Result<void>> record_changes(std::shared_ptr<services::RuntimeServices> services,
                                         protocol::Permissions grant, std::string invocation_id,
                                         std::chrono::system_clock::time_point started) {
  // With HOME unset this passes null, and the comparison with the home folder is skipped.
  auto folder = watched_directory(grant, std::getenv("HOME"));
  if (!folder) co_return ok();
  // Closures are built as named values first: g++ 12 destroys a closure made inside an awaited
  // call twice.
  auto scan = [folder = std::move(*folder), started] { return changed_files::scan(folder, instant_of(started)); };
  // The scan makes blocking file system calls, so it runs through the blocking executor instead of
  // holding up the coroutine's thread.
  auto files = co_await async::run_blocking(services->blocking, std::move(scan));
  if (files.empty()) co_return ok();
  // The write closure takes the id by move, and the log entry below still needs it.
  const std::string invocation_id_copy = invocation_id;
  auto write = [id = std::move(invocation_id), files = std::move(files)](store::Store::Locked& store) {
    return record(store.connection(), id, files);
  };
  auto written = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(write));
  // The command has run and its outcome stands: a list that cannot be stored is only logged.
  if (!written) {
    logging::event(logging::Level::warn, json::Object{{"event", "command_files_not_recorded"},
                                                      {"invocation_id", invocation_id_copy},
                                                      {"code", written.error().code}});
  }
  co_return ok();
}

}  // namespace kovra::runtime::run_host::command_files
