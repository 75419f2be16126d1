// Run folders: where a run's active skills are written as read-only files for the run's processes,
// one content folder per revision, and removed when the run ends.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/stat.h>

#include "kovra/agent_skills/directory_handle.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_skills::filesystem {

namespace {

namespace fs = std::filesystem;
using handles::Fd;

// Creates `folder` and every missing folder above it.
Result<void> create_folders(const fs::path& folder) {
  fs::path prefix;
  for (const fs::path& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    const Error failure = fd::os_error(errno);
    return failure.with_message(failure.message + " at path \"" + prefix.string() + "\"");
  }
  return ok();
}

// The folder that holds `path` below `content`, creating the missing folders on the way; no
// symbolic link is passed through.
Result<Fd> parent_folder(int content, std::string_view path) {
  KOVRA_TRY(Fd current, handles::open_directory(content, "."));
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string_view name = path.substr(start, slash - start);
    auto made = handles::make_directory(current.get(), name);
    if (!made && fd::error_number(made.error()) != EEXIST) return std::move(made).error();
    KOVRA_TRY(struct stat st, fd::status_at(current.get(), name));
    if (S_ISLNK(st.st_mode)) return Error::coded(kSymlink);
    KOVRA_TRY(Fd next, handles::open_directory(current.get(), name));
    current = std::move(next);
    start = slash + 1;
  }
  return current;
}

// A new file: created, never replaced; flushed to stable storage before its write bits go, so a
// read-only file is a complete one. A failure leaves the partial file for the audit to find.
Result<void> write_new_file(int dir, const std::string& name, std::string_view bytes) {
  const int raw = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) return fd::os_error(errno);
  Fd file(raw);
  KOVRA_TRY_VOID(fd::write_all(file.get(), bytes));
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  KOVRA_TRY(struct stat st, fd::status(file.get()));
  while (::fchmod(file.get(), st.st_mode & 07777 & ~static_cast<mode_t>(0222)) != 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  return ok();
}

Result<void> place_file(int content, const std::string& path, const std::string& text) {
  KOVRA_TRY_VOID(safe_path(path));
  KOVRA_TRY(Fd parent, parent_folder(content, path));
  KOVRA_TRY(std::string bytes, base64::decode_strict(text));
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A file that is there already is only compared; nothing here writes into an existing file.
  if (handles::status_beneath(parent.get(), name)) return verify_file(parent.get(), name, bytes);
  return write_new_file(parent.get(), name, bytes);
}

// The content folder of the revision in the run folder, created when missing.
Result<Fd> content_folder(int run, const std::string& hash) {
  if (!handles::status_beneath(run, hash)) KOVRA_TRY_VOID(handles::make_directory(run, hash));
  KOVRA_TRY(struct stat st, fd::status_at(run, hash));
  if (S_ISLNK(st.st_mode)) return Error::coded(kSymlink);
  return handles::open_directory(run, hash);
}

}  // namespace

fs::path run_directory(const fs::path& root, std::string_view run_id) { return root / sha256_hex(run_id); }

Result<fs::path> materialize(const SkillRevision& revision, const fs::path& run_folder) {
  KOVRA_TRY_VOID(revision.validate());
  KOVRA_TRY_VOID(create_folders(run_folder));
  KOVRA_TRY(struct stat st, fd::status_at(AT_FDCWD, run_folder.string()));
  if (S_ISLNK(st.st_mode)) return Error::coded(kSymlink);
  KOVRA_TRY(Fd run, handles::open_directory(run_folder.string()));
  // Only the run's own processes may list what its skills hold, whatever the folder was before.
  if (::fchmod(run.get(), 0700) != 0) return fd::os_error(errno);
  const std::string& hash = revision.descriptor.content_hash;
  KOVRA_TRY(Fd content, content_folder(run.get(), hash));
  for (const auto& [path, text] : revision.files) KOVRA_TRY_VOID(place_file(content.get(), path, text));
  KOVRA_TRY_VOID(audit_tree(content.get(), "", revision.files));
  return run_folder / hash;
}

Result<void> cleanup_run(const fs::path& root, std::string_view run_id) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return ok();
  KOVRA_TRY(struct stat own, fd::status_at(AT_FDCWD, root.string()));
  if (S_ISLNK(own.st_mode)) return Error::coded(kSymlink);
  KOVRA_TRY(Fd folder, handles::open_directory(root.string()));
  const std::string name = sha256_hex(run_id);
  auto entry = fd::status_at(folder.get(), name);
  if (!entry) {
    if (fd::error_number(entry.error()) == ENOENT) return ok();
    return std::move(entry).error();
  }
  if (!S_ISDIR(entry->st_mode)) return Error::coded(kSymlink);
  return handles::remove_tree(folder.get(), name);
}

}  // namespace kovra::agent_skills::filesystem
