// The file writes of a draft's folder, confined to the folder.

#include "draft_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/fd.hpp"
#include "kovra/tools_files/fd.hpp"

namespace kovra::runtime::drafts {
namespace {

// Writes a draft's files through directory descriptors, so each step starts from a folder already
// open instead of resolving the full path again. `write_beneath` walks down one folder at a time
// and overwrites the file at the end, while `write_and_rename` fills a second file and then moves
// it into place. Both finish in `write_open`, which reports write and close errors alike.
constexpr int kNewFile = O_WRONLY | O_CREAT | O_NOFOLLOW;

Result<Fd> open_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fd::os_error(errno);
  return dir;
}

// The folder `name` beneath `dir`, made when missing.
Result<Fd> enter_folder(const Fd& dir, std::string_view name) {
  const std::string component(name);
  // EEXIST says only that something has this name, perhaps not a folder; the open that follows has
  // to succeed on it.
  if (::mkdirat(dir.get(), component.c_str(), 0777) != 0 && errno != EEXIST) return fd::os_error(errno);
  return tools_files::open_directory_beneath(dir.get(), component);
}

Result<void> write_open(Fd file, std::string_view bytes) {
  KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
  // The descriptor is released first so that the destructor does not close the same number again.
  // The result is checked because some file systems report a failed write only at close.
  if (::close(file.release()) != 0) return fd::os_error(errno);
  return ok();
}

}  // namespace

Result<void> write_beneath(const std::filesystem::path& folder, std::string_view relative, std::string_view bytes) {
  KOVRA_TRY(Fd dir, open_folder(folder));
  std::string_view rest = relative;
  // For "core/index.ts" one round enters `core` and leaves "index.ts" in `rest`; a name without a
  // slash skips the loop.
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    KOVRA_TRY(dir, enter_folder(dir, rest.substr(0, slash)));
    rest.remove_prefix(slash + 1);
  }
  KOVRA_TRY(Fd file, tools_files::open_beneath(dir.get(), rest, kNewFile | O_TRUNC, 0666));
  return write_open(std::move(file), bytes);
}

Result<void> write_and_rename(const std::filesystem::path& folder, std::string_view partial, std::string_view target,
                              std::string_view bytes) {
  KOVRA_TRY(Fd dir, open_folder(folder));
  const std::string partial_name(partial);
  const std::string target_name(target);
  // The name has to be free, because O_EXCL below refuses a file that exists; ENOENT is the usual
  // case.
  if (::unlinkat(dir.get(), partial_name.c_str(), 0) != 0 && errno != ENOENT) return fd::os_error(errno);
  KOVRA_TRY(Fd file, tools_files::open_beneath(dir.get(), partial_name, kNewFile | O_EXCL, 0666));
  KOVRA_TRY_VOID(write_open(std::move(file), bytes));
  // A rename within one folder is atomic, so a reader of the target finds either the old file or
  // the complete new one.
  if (::renameat(dir.get(), partial_name.c_str(), dir.get(), target_name.c_str()) != 0) return fd::os_error(errno);
  return ok();
}

std::optional<std::string> read_file_up_to(const std::filesystem::path& path, std::size_t max) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  auto text = fd::read_up_to(file.get(), max + 1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace kovra::runtime::drafts
