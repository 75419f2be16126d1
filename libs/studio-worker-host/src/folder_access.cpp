// The host function `folder`: list, read, write and exists inside a bound folder. Whole files move
// through memory and one JSON text, hence the 32 MiB limit both ways.

#include "kovra/studio_worker_host/folder_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "folder_path.hpp"
#include "host_args.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"
#include "kovra/studio_worker_host/store_values.hpp"

namespace kovra::studio_worker_host {
namespace {

Error os_failure(int code) { return host_failure(std::strerror(code)); }

std::string joined_path(const FolderBinding& folder, std::string_view relative) {
  if (relative.empty()) return folder.path;
  std::string out = folder.path;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

Result<std::string> list_folder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_failure(errno);
  json::Array entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      ::closedir(dir);
      return os_failure(code);
    }
    json::Object item;
    item["name"] = well_formed_text(name);
    item["kind"] = S_ISDIR(st.st_mode) ? "folder" : "file";
    item["size"] = static_cast<std::int64_t>(st.st_size);
    entries.push_back(std::move(item));
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return os_failure(code);
  return json::to_string(entries);
}

// Only regular files are read and written. A named pipe, a device or a socket in a folder is
// refused before it is opened: opening a pipe waits for its other end, for good when none comes,
// and opening a device may act on it.
bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

std::string not_a_file(std::string_view shown, std::string_view doing) {
  return std::string(shown) + " không phải tệp thường (ống, thiết bị hay socket) nên không " + std::string(doing) +
         " được.";
}

// Opens what was found a regular file so that the open cannot wait, should something else have
// taken its place since, and checks the type again on the descriptor itself.
Result<Fd> open_file(const std::string& path, int flags, std::string_view shown, std::string_view doing) {
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return host_failure(not_a_file(shown, doing));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return os_failure(errno);
  return fd;
}

// Reads at most one byte past the limit, so a file that grew since its size was taken is caught.
Result<std::string> read_file(const std::string& path, std::string_view shown) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (is_special(st.st_mode)) return host_failure(not_a_file(shown, "đọc"));
  const std::string too_large = std::string(shown) + " lớn quá 32 MB.";
  if (static_cast<std::uint64_t>(st.st_size) > kFolderLimit) return host_failure(too_large);
  KOVRA_TRY(const Fd fd, open_file(path, O_RDONLY, shown, "đọc"));
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kFolderLimit) return host_failure(too_large);
  }
  if (!unicode::is_valid_utf8(text)) return host_failure("stream did not contain valid UTF-8");
  return json::to_string(json::String(text));
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::string> write_file(const std::string& path, std::string_view shown, std::string_view text) {
  if (text.size() > kFolderLimit) return host_failure("Nội dung lớn quá 32 MB.");
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_failure(ec.value());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && is_special(st.st_mode)) return host_failure(not_a_file(shown, "ghi"));
  KOVRA_TRY(Fd fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC, shown, "ghi"));
  Result<void> written = write_all(fd.get(), text);
  if (::close(fd.release()) != 0 && written) return os_failure(errno);
  KOVRA_TRY_VOID(written);
  return std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> folder_call(const FolderMap& folders, std::string_view name, std::string_view op,
                                std::string_view path, std::string_view text) {
  const std::string folder_name = arg_string(name);
  const auto found = folders.find(folder_name);
  if (found == folders.end()) {
    return host_failure("Chưa có thư mục " + folder_name + ": người dùng chưa cấp hoặc Studio chưa khai.");
  }
  const std::string relative = arg_string(path);
  // The system's calls would read such a path only up to its NUL.
  if (relative.find('\0') != std::string::npos) return host_failure("Đường dẫn " + relative + " có ký tự NUL.");
  if (!is_inside_path(relative)) {
    return host_failure("Đường dẫn " + relative + " phải nằm trong thư mục, không có .. hay /.");
  }
  const FolderBinding& folder = found->second;
  const std::string joined = joined_path(folder, relative);
  const std::string operation = arg_string(op);
  if (operation == "exists") return std::string(exists(joined) ? "true" : "false");
  if (operation == "write") {
    if (!folder.writable) return host_failure("Thư mục " + folder_name + " chỉ được đọc.");
    return write_file(joined, relative, arg_string(text));
  }
  if (operation == "list") return list_folder(joined);
  if (operation == "read") return read_file(joined, relative);
  return host_failure("Không có thao tác " + operation + ".");
}

}  // namespace kovra::studio_worker_host
