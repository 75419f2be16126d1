// Taking kept data back into an install, and giving it back.

#include "kovra/runtime/studios/kept_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::size_t kMarkerLimit = 4096;

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::optional<std::string> read_small(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMarkerLimit * 64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// <root>/.kept/<studio id> with `.kept` made private first.
Result<fs::path> kept_folder(const fs::path& root, std::string_view studio_id) {
  KOVRA_TRY(const fs::path kept_root, join_component(root, kKeptFolder));
  return join_component(kept_root, studio_id);
}

}  // namespace

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // A kill between the open and the last byte would leave a short file under the name its reader
  // trusts: an empty kept settings file stops the start-up pass, which then leaves the data an
  // interrupted uninstall moved aside in the kept folder. The name gets whole files only.
  fs::path partial = path;
  partial += kPartialFileSuffix;
  Fd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return Error::coded("io", fd::error_text(partial.string(), errno));
  Result<void> written = fd::write_all(file.get(), bytes);
  // A partial file a killed write left keeps its mode through O_TRUNC.
  if (written && ::fchmod(file.get(), 0600) != 0) written = fd::os_error(errno);
  if (written && ::close(file.release()) != 0) written = fd::os_error(errno);
  if (written && ::rename(partial.c_str(), path.c_str()) != 0) written = fd::os_error(errno);
  if (written) return ok();
  const int failure = fd::error_number(written.error());
  std::error_code ignored;
  fs::remove(partial, ignored);
  return Error::coded("io", fd::error_text(path.string(), failure));
}

Result<void> move_kept_folders(const fs::path& from, const fs::path& to) {
  for (const auto name : kKeptFolders) {
    const fs::path source = from / std::string(name);
    const fs::path target = to / std::string(name);
    if (!exists_here(source) || exists_here(target)) continue;
    std::error_code ec;
    fs::rename(source, target, ec);
    if (ec) return Error::coded("io", fd::error_text(source.string(), ec));
  }
  return ok();
}

std::optional<std::string> kept_origin(const fs::path& install_dir) {
  auto text = read_small(install_dir / std::string(kKeptOriginMarker));
  if (!text || text->empty() || text->size() > kMarkerLimit) return std::nullopt;
  if (!join_component(install_dir, *text)) return std::nullopt;
  return text;
}

namespace {

// What the kept folder holds: nothing, or its settings (none when the file does not read). A
// settings file that reads but is not JSON fails.
struct KeptFolder {
  bool present = false;
  std::optional<studios::StoredStudioSettings> settings;
};

Result<KeptFolder> look_into_kept(const fs::path& root, const std::string& studio_id) {
  KOVRA_TRY(const fs::path kept, kept_folder(root, studio_id));
  std::error_code ec;
  KeptFolder out;
  if (fs::symlink_status(kept, ec).type() != fs::file_type::directory) return out;
  out.present = true;
  if (auto text = read_small(kept / std::string(kSettingsFile))) {
    if (!json::parse(*text)) return Error::coded("io", (kept / std::string(kSettingsFile)).string() + ": not JSON");
    out.settings = studios::kept_settings_from_text(*text);
  }
  return out;
}

Result<void> move_kept_in(const fs::path& root, const std::string& studio_id, const std::string& install_id) {
  KOVRA_TRY(const fs::path kept, kept_folder(root, studio_id));
  KOVRA_TRY(const fs::path install_dir, join_component(root, install_id));
  KOVRA_TRY_VOID(ensure_private_dir(install_dir));
  KOVRA_TRY_VOID(move_kept_folders(kept, install_dir));
  remove_dir_best_effort(kept);
  return ok();
}

Result<void> move_kept_out(const fs::path& root, const std::string& studio_id, const std::string& install_id,
                           const studios::StoredStudioSettings& stored) {
  KOVRA_TRY(const fs::path kept, kept_folder(root, studio_id));
  KOVRA_TRY(const fs::path install_dir, join_component(root, install_id));
  KOVRA_TRY_VOID(ensure_private_dir(kept.parent_path()));
  KOVRA_TRY_VOID(ensure_private_dir(kept));
  KOVRA_TRY_VOID(move_kept_folders(install_dir, kept));
  // Nothing changes the settings of an install before its commit, so settings the kept folder still
  // holds are the ones taken, and the row may be missing: a kill before the install saved them left
  // a marked folder without one.
  const fs::path settings = kept / std::string(kSettingsFile);
  if (auto text = read_small(settings); text && json::parse(*text)) return ok();
  return write_private_file(settings, studios::kept_settings_text(stored));
}

}  // namespace

async::Task<Result<void>> restore_kept_data(std::shared_ptr<services::RuntimeServices> services, fs::path root,
                                            std::string studio_id, std::string install_id) {
  auto looking = async::run_blocking(services->blocking, [root, studio_id] { return look_into_kept(root, studio_id); });
  auto kept = co_await std::move(looking);
  if (!kept) co_return std::move(kept).error();
  if (!kept->present) co_return ok();
  if (kept->settings) {
    auto save = [stored = std::move(*kept->settings), install_id](store::Store::Locked& store) {
      return studios::save_settings(store.connection(), install_id, stored);
    };
    auto saving = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::move(saved).error();
  }
  auto moving = async::run_blocking(services->blocking, [root, studio_id, install_id] {
    return move_kept_in(root, studio_id, install_id);
  });
  co_return co_await std::move(moving);
}

async::Task<Result<void>> return_kept_data(std::shared_ptr<services::RuntimeServices> services, fs::path root,
                                           std::string studio_id, std::string install_id) {
  auto jobs = services::store_jobs(*services);
  auto load = [install_id](store::Store::Locked& store) {
    return studios::load_settings(store.connection(), install_id);
  };
  auto loading = store::run_job(jobs, store::JobKind::read, std::move(load));
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::move(stored).error();
  auto moving = async::run_blocking(services->blocking, [root, studio_id, install_id, stored = *stored] {
    return move_kept_out(root, studio_id, install_id, stored);
  });
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::move(moved).error();
  auto forget = [install_id](store::Store::Locked& store) {
    return studios::delete_settings(store.connection(), install_id);
  };
  auto forgetting = store::run_job(jobs, store::JobKind::transaction, std::move(forget));
  co_return co_await std::move(forgetting);
}

}  // namespace kovra::runtime::studios
