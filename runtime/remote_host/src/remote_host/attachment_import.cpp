// Attachment import from the relay: each file is fetched whole, checked against its record, then
// staged through a temporary file of its own so that a staged name never holds a partial file.
//
// A temporary file is removed on every failure (a killed process may still leave one: the first
// import of the next process sweeps them). Staged files stay: runs and their history point at them.

#include "kovra/runtime/remote_host/attachment_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/base/path_components.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace attachment_detail {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 20;
constexpr std::uint64_t kMaxFileBytes = 10485760;
constexpr std::uint64_t kMaxBatchBytes = 52428800;
constexpr std::size_t kMaxSuffixScalars = 12;  // the dot included
constexpr std::string_view kFolderName = "remote-attachments";
constexpr std::string_view kTempEnd = ".tmp";
constexpr std::string_view kAttachmentLimit = "remote_attachment_limit";

// C0, DEL and C1: none of them belongs in a file name, and NUL would cut the C path short.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool fit_for_name(std::string_view suffix) {
  for (std::size_t i = 0; i < suffix.size();) {
    const char32_t c = unicode::next(suffix, i);
    if (is_control(c) || c == '/' || c == '\\') return false;
  }
  return true;
}

// "." and the extension of the name's last component, cut to 12 characters; empty when the
// component has none (or only a leading dot) or the suffix holds a character no name may hold.
std::string staged_suffix(std::string_view name) {
  const auto parts = path_text::components(name);
  if (parts.empty() || parts.back() == "..") return {};
  const std::string_view last = parts.back();
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view suffix = last.substr(dot);
  suffix = suffix.substr(0, unicode::prefix_bytes(suffix, kMaxSuffixScalars));
  if (!fit_for_name(suffix)) return {};
  return std::string(suffix);
}

std::uint64_t declared_size(const json::Value* size) {
  return json::non_negative(size).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// A name left by a write that never finished: "<id><suffix>.<uuid>.tmp".
bool is_leftover(std::string_view name) {
  constexpr std::size_t kId = 36;
  constexpr std::size_t kUuid = 36;
  if (name.size() < kId + 1 + kUuid + kTempEnd.size() || !name.ends_with(kTempEnd)) return false;
  const auto uuid_at = name.size() - kTempEnd.size() - kUuid;
  return name[uuid_at - 1] == '.' && uuid::is_uuid(name.substr(uuid_at, kUuid)) &&
         remote_relay::is_remote_id(name.substr(0, kId));
}

// Removes the leftovers of a killed process once per folder and process, before this process
// writes any temporary file of its own there. A folder is known by its canonical path, however the
// account scope spells it.
void sweep_once(const fs::path& folder) {
  std::error_code error;
  const fs::path known = fs::canonical(folder, error);
  if (error) return;
  static std::mutex lock;
  static std::set<std::string> swept;
  std::lock_guard guard(lock);
  if (!swept.insert(known.string()).second) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!is_leftover(entry.path().filename().string())) continue;
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
}

Result<fs::path> staging_folder(const std::string& scope) {
  const fs::path folder = fs::path(scope) / kFolderName;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fd::os_error(error.value());
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fd::os_error(error.value());
  sweep_once(folder);
  return folder;
}

// Writes `bytes` to a fresh temporary file (0600, never one that exists) and renames it to
// `staged`; the temporary file does not outlive a failure.
Result<void> stage_file(const fs::path& folder, const fs::path& staged, std::string_view bytes) {
  auto nonce = uuid::try_v4();
  if (!nonce) return std::move(nonce).error();
  const fs::path temporary = folder / (staged.filename().string() + "." + *nonce + std::string(kTempEnd));
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fd::os_error(errno);
  auto written = fd::write_all(file.get(), bytes);
  if (written && ::close(file.release()) != 0) written = fd::os_error(errno);
  if (written && ::rename(temporary.c_str(), staged.c_str()) != 0) written = fd::os_error(errno);
  if (!written) {
    file.reset();
    ::unlink(temporary.c_str());
  }
  return written;
}

// The record; one that is no object has none of the members the checks read.
async::Task<Result<json::Object>> fetch_record(std::shared_ptr<RemoteHost> host, const std::string& id) {
  auto asking = request(std::move(host), relay_request("GET", "/attachments/" + id, true));
  auto record = co_await std::move(asking);
  if (!record) co_return std::move(record).error();
  if (!record->is_object()) co_return json::Object{};
  co_return std::move(record->as_object());
}

async::Task<Result<std::string>> download(std::shared_ptr<RemoteHost> host, const std::string& id) {
  auto get = relay_request("GET", "/attachments/" + id + "/content", true);
  get.raw = true;
  auto sending = send(std::move(host), std::move(get));
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply.error();
  auto* bytes = std::get_if<remote_relay::Bytes>(&reply.value());
  if (bytes == nullptr) co_return Error::coded(remote_relay::kProtocolUnsupported);
  co_return std::move(bytes->data);
}

}  // namespace attachment_detail

async::Task<Result<json::Value>> import_attachments(std::shared_ptr<RemoteHost> host, json::Value ids) {
  using namespace attachment_detail;
  if (ids.is_null()) co_return json::Value(json::Array{});
  if (!ids.is_array() || ids.as_array().size() > kMaxFiles) co_return Error::coded(kAttachmentLimit);
  auto scope = host->account_scope();
  if (!scope) co_return Error::coded("remote_unavailable");
  auto folder = staging_folder(*scope);
  if (!folder) co_return std::move(folder).error();
  auto device = host->device_id();
  if (!device) co_return std::move(device).error();

  std::uint64_t batch = 0;
  json::Array imported;
  for (const auto& listed : ids.as_array()) {
    auto id = remote_relay::parse_remote_id(listed);
    if (!id) co_return std::move(id).error();
    auto fetching = fetch_record(host, *id);
    auto record = co_await std::move(fetching);
    if (!record) co_return std::move(record).error();
    if (!is_text(record->if_contains("host_id"), *device)) co_return Error::coded("remote_attachment_wrong_host");
    if (!is_text(record->if_contains("status"), "ready") && !is_text(record->if_contains("status"), "imported")) {
      co_return Error::coded("remote_attachment_unavailable");
    }
    const std::uint64_t size = declared_size(record->if_contains("size"));
    batch = saturating_add(batch, size);
    if (size > kMaxFileBytes || batch > kMaxBatchBytes) co_return Error::coded(kAttachmentLimit);

    auto downloading = download(host, *id);
    auto bytes = co_await std::move(downloading);
    if (!bytes) co_return std::move(bytes).error();
    if (bytes->size() != size || !is_text(record->if_contains("sha256"), sha256_hex(*bytes))) {
      co_return Error::coded("remote_attachment_integrity");
    }

    const auto* named = record->if_contains("name");
    const std::string name = named != nullptr && named->is_string() ? std::string(named->get_string()) : "";
    const fs::path staged = *folder / (*id + staged_suffix(name));
    // Up to 10 MiB of writing: on the pool, not the executor the host's other tasks share.
    auto write = [folder = *folder, staged, bytes = std::move(*bytes)]() -> Result<void> {
      try {
        return stage_file(folder, staged, bytes);
      } catch (...) {
        return Error::coded("background_task_failed", "background task failed");
      }
    };
    auto staging = async::run_blocking(host->file_pool(), std::move(write));
    if (auto written = co_await std::move(staging); !written) co_return std::move(written).error();
    imported.push_back(json::Value(json::Object{{"path", staged.string()}, {"name", name}, {"kind", "file"}}));

    auto reporting = request(host, relay_request("POST", "/attachments/" + *id + "/imported", true,
                                                 json::Value(json::Object{})));
    auto reported = co_await std::move(reporting);
    if (!reported) co_return std::move(reported).error();
  }
  co_return json::Value(std::move(imported));
}

}  // namespace kovra::runtime::remote_host
