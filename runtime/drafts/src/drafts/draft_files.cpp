// Whole-file reads and writes of a draft's files.

#include "draft_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include "kovra/base/fd.hpp"

namespace kovra::runtime::drafts {

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return fd::os_error(errno);
  KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
  if (::close(file.release()) != 0) return fd::os_error(errno);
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
