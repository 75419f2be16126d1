// `upload`: files the person picked, staged on the relay for another host. A file is opened
// without blocking and must be a regular file, and no more than one byte over the per-file limit
// is ever read, so a device, a FIFO or a huge file is refused at once instead of filling memory or
// hanging. A failure ends the request; files staged before it stay on the relay.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "control_actions.hpp"

namespace kovra::runtime::remote_control {
namespace {

constexpr std::size_t kMaxFiles = 20;
constexpr std::uint64_t kMaxFileBytes = 10485760;
constexpr std::uint64_t kMaxBatchBytes = 52428800;
constexpr std::string_view kAttachmentLimit = "remote_attachment_limit";

// The system's own words, as the reply's message ("No such file or directory (os error 2)").
Error system_failure(int error_number) { return Error::coded("io", fd::os_text(error_number)); }

// The whole file, or one byte more than the limit allows (which the size check then refuses).
Result<std::string> read_file(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return system_failure(errno);
  KOVRA_TRY(const struct stat st, fd::status(file.get(), system_failure));
  if (!S_ISREG(st.st_mode)) return Error::coded(kAttachmentLimit);
  return fd::read_up_to(file.get(), kMaxFileBytes + 1, system_failure);
}

async::Task<Result<std::string>> read_on_pool(std::shared_ptr<remote_host::RemoteHost> host, std::string path) {
  auto read = [path = std::move(path)]() -> Result<std::string> {
    try {
      return read_file(path);
    } catch (...) {
      return Error::coded("background_task_failed", "background task failed");
    }
  };
  auto reading = async::run_blocking(host->file_pool(), std::move(read));
  co_return co_await std::move(reading);
}

// Posts the record of one checked file and puts its bytes; the attachment id the relay gave.
async::Task<Result<std::string>> stage(std::shared_ptr<remote_host::RemoteHost> host, json::Object record,
                                       std::string bytes) {
  auto posting = remote_host::request(host, remote_host::relay_request("POST", "/attachments", true,
                                                                       json::Value(std::move(record))));
  auto posted = co_await std::move(posting);
  if (!posted) co_return std::move(posted).error();
  const auto* id_member = json::member(*posted, "id");
  auto id = remote_relay::parse_remote_id(id_member != nullptr ? *id_member : json::Value(nullptr));
  if (!id) co_return std::move(id).error();
  remote_relay::SignedRequest content;
  content.method = "PUT";
  content.path = "/attachments/" + *id + "/content";
  content.body = remote_relay::Bytes{std::move(bytes)};
  content.sign = true;
  auto putting = remote_host::request(host, std::move(content));
  if (auto put = co_await std::move(putting); !put) co_return std::move(put).error();
  co_return std::move(*id);
}

}  // namespace

async::Task<Result<json::Value>> upload_files(std::shared_ptr<remote_host::RemoteHost> host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  const auto* files = value.if_contains("files");
  if (files == nullptr || !files->is_array() || files->get_array().size() > kMaxFiles) {
    co_return Error::coded(kAttachmentLimit);
  }
  json::Array ids;
  std::uint64_t total = 0;
  for (const auto& element : files->get_array()) {
    const json::Object file = element.is_object() ? element.get_object() : json::Object{};
    const std::string path = text_member(file, "path");
    auto reading = read_on_pool(host, path);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::move(bytes).error();
    const std::uint64_t size = bytes->size();
    total += size;
    if (size == 0 || size > kMaxFileBytes || total > kMaxBatchBytes) co_return Error::coded(kAttachmentLimit);
    json::Object record;
    record["host_id"] = *host_id;
    record["name"] = attachment_name(path);
    record["size"] = size;
    record["sha256"] = sha256_hex(*bytes);
    const auto* mime = file.if_contains("mime");
    record["mime"] = mime != nullptr ? *mime : json::Value(nullptr);
    auto staging = stage(host, std::move(record), std::move(*bytes));
    auto id = co_await std::move(staging);
    if (!id) co_return std::move(id).error();
    ids.emplace_back(std::move(*id));
  }
  json::Object reply;
  reply["ids"] = std::move(ids);
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::remote_control
