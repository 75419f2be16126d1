// The table's records: their JSON renderings, the run check, lease removal and the list.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

// Valid text comes back unchanged; anything else is read one code point at a time and encoded
// again, so the result may differ in length from the bytes it came from.
std::string lossy_text(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) unicode::append(out, unicode::next(bytes, i));
  return out;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The status record, with `output` holding `shown` bytes of the output from the window's start.
json::Object status_record(std::string_view id, const Process& record, std::uint64_t offset, bool whole) {
  // Offsets count raw output bytes, not rendered text, and one past the end is pulled back to give
  // an empty window. With 150000 bytes, offset 0 gives 0 to 64000 with has_more true, and offset
  // 128000 gives 128000 to 150000 with has_more false.
  const std::uint64_t total = record.output.size();
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t end = std::min(total, start + kWindow);
  json::Object out;
  out["id"] = id;
  out["run_id"] = record.run_id;
  out["unit"] = record.unit;
  out["status"] = record.status;
  out["exit_code"] = record.exit_code ? json::Value(*record.exit_code) : json::Value(nullptr);
  const std::string_view bytes(record.output);
  // The window is cut by bytes and can split a character at either edge, hence lossy_text. With
  // `whole` set only this member changes: the offsets below still describe the window.
  out["output"] = lossy_text(whole ? bytes : bytes.substr(start, end - start));
  out["offset"] = start;
  out["next_offset"] = end;
  out["has_more"] = start + kWindow < total;
  out["log_truncated"] = record.log_truncated;
  out["preview"] = record.preview;
  // 127 means a failed spawn only together with the failed status; a command that exited with 127
  // is reported as a nonzero exit. A record that exited with 0 gets no `code` at all.
  if (record.status == "failed" && record.exit_code == 127) {
    out["code"] = "process_spawn_failed";
  } else if (record.status == "exited" && record.exit_code && *record.exit_code != 0) {
    out["code"] = "process_exit_nonzero";
  } else if (record.status == "cleanup_unconfirmed") {
    out["code"] = "process_cleanup_unconfirmed";
    out["worker_unconfirmed"] = true;
  }
  if (record.note) out["note"] = *record.note;
  return out;
}

// The pointer looks into `payload` and is good only while that lives; a missing key and a value of
// another type both give null.
const json::String* text_of(const json::Object& payload, std::string_view key) {
  const auto* value = payload.if_contains(key);
  return value != nullptr && value->is_string() ? &value->get_string() : nullptr;
}

bool flag_of(const json::Object& payload, std::string_view key) {
  const auto* value = payload.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// The worker's identity as the record stored it; none unless both members are whole numbers and
// the pid is one a process can have.
std::optional<WorkerIdentity> stored_worker(const json::Object& payload) {
  const auto* pid = payload.if_contains("worker_pid");
  const auto* start = payload.if_contains("worker_start_us");
  if (pid == nullptr || start == nullptr) return std::nullopt;
  const auto* pid_number = pid->if_int64();
  // Zero and negative numbers name no single process, and a number beyond pid_t's range would
  // change when narrowed to it.
  if (pid_number == nullptr || *pid_number <= 0 || *pid_number > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  // The start time may be held as an unsigned or a signed number, so both are read; a negative one
  // is refused because the cast would wrap it to a huge time.
  if (const auto* wide = start->if_uint64()) return WorkerIdentity{*pid_number, *wide};
  const auto* narrow = start->if_int64();
  if (narrow == nullptr || *narrow < 0) return std::nullopt;
  return WorkerIdentity{*pid_number, static_cast<std::uint64_t>(*narrow)};
}

}  // namespace

// An unconfirmed cleanup counts as active because its process may still run: it keeps its place
// among the 16, and admission does not prune it.
bool is_active(std::string_view status) { return status == "running" || status == "cleanup_unconfirmed"; }

bool is_task_unit(std::string_view unit) {
  if (unit.size() != kUnitPrefix.size() + 32 || !unit.starts_with(kUnitPrefix)) return false;
  return std::all_of(unit.begin() + static_cast<std::ptrdiff_t>(kUnitPrefix.size()), unit.end(), hex_digit);
}

json::Value snapshot(std::string_view id, const Process& record, std::uint64_t offset) {
  return status_record(id, record, offset, false);
}

json::Value archive(std::string_view id, const Process& record) {
  json::Object out = status_record(id, record, 0, true);
  out["command_preview"] = record.command_preview ? json::Value(*record.command_preview) : json::Value(nullptr);
  out["lease_path"] = lossy_text(record.lease_path);
  out["isolated_process"] = record.isolated_process;
  if (record.worker) {
    out["worker_pid"] = record.worker->pid;
    out["worker_start_us"] = record.worker->start_us;
  }
  return out;
}

// The run and unit come from the caller, not from the payload. No exit code or input is restored,
// so send_input refuses the record, and its status keeps it out of the active count.
std::optional<Process> interrupted_record(std::string_view run_id, std::string_view unit, const json::Value& payload) {
  const auto* stored = payload.if_object();
  if (stored == nullptr) return std::nullopt;
  Process record;
  record.run_id = std::string(run_id);
  record.unit = std::string(unit);
  record.status = std::string(kInterrupted);
  record.note = std::string(kInterruptedNote);
  if (const auto* output = text_of(*stored, "output")) record.output = std::string(*output);
  if (const auto* command = text_of(*stored, "command_preview")) record.command_preview = std::string(*command);
  if (const auto* lease = text_of(*stored, "lease_path")) record.lease_path = std::string(*lease);
  record.log_truncated = flag_of(*stored, "log_truncated");
  record.preview = flag_of(*stored, "preview");
  record.isolated_process = flag_of(*stored, "isolated_process");
  record.worker = stored_worker(*stored);
  return record;
}

std::optional<WorkerIdentity> recorded_worker(const json::Value& payload) {
  const auto* stored = payload.if_object();
  return stored != nullptr ? stored_worker(*stored) : std::nullopt;
}

Result<const Process*> owned_process(const Process* record, std::string_view run_id) {
  if (record == nullptr) {
    return agent_core::invocation::RejectedBeforeDispatch{"process_not_found", "Process handle was not found.", nullptr}
        .error();
  }
  if (record->run_id != run_id) {
    return agent_core::invocation::RejectedBeforeDispatch{"process_wrong_run", "Process belongs to another run.",
                                                          nullptr}
        .error();
  }
  return record;
}

void cleanup_lease(const std::string& path) {
  // unlink stops at the first NUL, so a path holding one would delete the file named by the part
  // before it.
  if (path.find('\0') != std::string::npos) return;
  (void)::unlink(path.c_str());
}

Result<std::string> lease_folder() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    // Trailing slashes go because the start adds its own: "/tmp//" becomes "/tmp", while "/" stays
    // as it is.
    std::string folder(tmpdir);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return tools_common::process::user_folder(tools_common::process::UserFolder::temporary);
}

// The caller holds the lock for as long as it uses the pointer, since an insertion or a removal
// can move the records.
Process* Processes::Shared::find(std::string_view id) {
  for (auto& [key, record] : records) {
    if (key == id) return &record;
  }
  return nullptr;
}

Processes::Processes(std::shared_ptr<ProcessStore> store, Settings settings,
                     std::vector<std::pair<std::string, Process>> ended)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  shared_->settings = std::move(settings);
  // The surplus is dropped from the front, where the oldest records stand: of 130 the first 30 go.
  const std::size_t skipped = ended.size() > kMaxRecords ? ended.size() - kMaxRecords : 0;
  for (std::size_t i = skipped; i < ended.size(); ++i) shared_->records.push_back(std::move(ended[i]));
}

async::Task<json::Array> Processes::list() const {
  // This copy keeps the table's state alive while the coroutine waits, even if the handle it was
  // called on goes away.
  auto shared = shared_;
  auto guard = co_await shared->lock.hold();
  json::Array out;
  // An offset equal to the size leaves the output empty and still gives the caller a next_offset
  // to read on from.
  for (const auto& [id, record] : shared->records) out.push_back(snapshot(id, record, record.output.size()));
  co_return out;
}

async::Task<std::optional<std::string>> Processes::command_of(std::string id, std::string run_id) const {
  auto shared = shared_;
  auto guard = co_await shared->lock.hold();
  const Process* record = shared->find(id);
  if (record == nullptr || record->run_id != run_id) co_return std::nullopt;
  co_return record->command_preview;
}

}  // namespace kovra::tools_shell::processes
