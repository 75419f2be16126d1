// The start of a command: admission, checks, the lease file, the first record, the supervision
// task and the answer within two seconds; the status read and the input of a process.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_shell/processes.hpp"
#include "kovra/tools_shell/runner.hpp"

namespace kovra::tools_shell::processes {
namespace {

namespace invocation = agent_core::invocation;
using tools_common::permissions::ShellMode;

constexpr std::uint64_t kDefaultTimeout = 600;
constexpr std::uint64_t kLargestTimeout = 1800;
constexpr std::uint64_t kPreviewTimeout = 86400;
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kInputLimit = std::chrono::seconds(5);

json::Value limit_refusal() {
  json::Object out;
  out["outcome"] = "rejected";
  out["status"] = "rejected";
  out["executed"] = false;
  // The 16 in this text is written by hand and has to follow kMaxActive.
  out["error"] = "Đã có 16 tiến trình đang chạy. Dừng tiến trình không cần thiết.";
  return out;
}

// The failed checks of prepare share this one answer, so the caller is not told which of them it
// was.
json::Value preflight_refusal() {
  json::Object out;
  out["outcome"] = "rejected";
  out["status"] = "rejected";
  out["executed"] = false;
  out["code"] = "process_preflight_failed";
  out["reason"] = "Verify the workspace, shell capability and command arguments.";
  return out;
}

std::string lossy(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) unicode::append(out, unicode::next(bytes, i));
  return out;
}

// A relative path is refused because its meaning would depend on the working directory. stat
// follows links, so a link to a regular file passes.
bool usable_worker(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A value that is not a whole number of at least zero is replaced by the default, not refused:
// 5000 becomes 1800, -5 and 2.5 become 600, and 0 stays 0.
std::uint64_t timeout_of(const json::Value& arguments) {
  const auto* object = arguments.if_object();
  const auto* value = object ? object->if_contains("timeout_seconds") : nullptr;
  if (value == nullptr) return kDefaultTimeout;
  std::uint64_t seconds = 0;
  if (value->is_uint64()) {
    seconds = value->get_uint64();
  } else if (value->is_int64() && value->get_int64() >= 0) {
    seconds = static_cast<std::uint64_t>(value->get_int64());
  } else {
    return kDefaultTimeout;
  }
  return std::min(seconds, kLargestTimeout);
}

// How long a start waits for its command's end before it answers. Test builds
// (KOVRA_RUN_TEST_TIMING): a command started while the file KOVRA_TEST_SHELL_ANSWER_HOLD names exists
// is answered once its end is recorded (its time limit ends it), so that a test of a short command
// knows its one right answer whatever the machine's speed. Always two seconds otherwise.
async::Duration answer_wait(std::uint64_t timeout_seconds) {
#ifdef KOVRA_RUN_TEST_TIMING
  const char* hold = std::getenv("KOVRA_TEST_SHELL_ANSWER_HOLD");
  if (hold != nullptr && hold[0] == '/' && ::access(hold, F_OK) == 0) {
    return std::chrono::seconds(timeout_seconds) + std::chrono::seconds(1);
  }
#endif
  (void)timeout_seconds;
  return kAnswerWait;
}

// Admission: counts active records and starts admitted but not yet inserted; prunes finished
// records from a full table. False when the limit is reached.
async::Task<bool> admit(std::shared_ptr<Processes::Shared> shared) {
  auto guard = co_await shared->lock.hold();
  // Starts still being prepared count too, or two at once could both take the last place: 14
  // active and 1 reserved admit one more, 15 and 1 do not. The count and the reservation happen
  // under one hold of the lock.
  std::size_t active = shared->reserved;
  for (const auto& [id, record] : shared->records) active += is_active(record.status) ? 1 : 0;
  if (active >= kMaxActive) co_return false;
  // Each reservation is returned once: by give_back when the start is refused, or by start itself
  // when it inserts the record.
  ++shared->reserved;
  auto& records = shared->records;
  // The oldest finished record goes first. Reserved starts are not in this size, so two admitted
  // at 99 records can bring the table to 101; the next admission then removes two, down to 99.
  while (records.size() >= kMaxRecords) {
    auto finished =
        std::find_if(records.begin(), records.end(), [](const auto& entry) { return !is_active(entry.second.status); });
    if (finished == records.end()) break;
    records.erase(finished);
    if (records.size() <= kMaxRecords - 1) break;
  }
  co_return true;
}

async::Task<void> give_back(std::shared_ptr<Processes::Shared> shared) {
  auto guard = co_await shared->lock.hold();
  --shared->reserved;
}

// Creates the lease file, empty: its token is written once the worker is recorded.
bool create_lease(const std::string& path) {
  // O_EXCL fails on a name already taken, even by a symbolic link, so a start never adopts a file
  // it did not make. Mode 0600 keeps the file to the account.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  return file.valid();
}

// What prepare hands to start. By then the lease file exists and the row is stored as "running",
// but no worker runs and the record is not in the table; start still has to add the cancellation
// token.
struct Prepared {
  std::string id;
  std::string lease_token;
  Process record;
  json::Value payload;
  std::vector<std::string> argv;
  std::uint64_t timeout = kDefaultTimeout;
};

// Steps 3 to 11 of a start that was admitted. A value is a refusal record or the record ready to
// be registered.
async::Task<Result<std::variant<json::Value, Prepared>>> prepare(
    Processes processes, std::string run_id, ShellGrant grant, json::Value arguments,
    std::shared_ptr<const tools_files::Workspace> workspace) {
  using Answer = std::variant<json::Value, Prepared>;
  const auto& settings = processes.settings();
  const auto* object = arguments.if_object();
  const auto* command = object ? object->if_contains("command") : nullptr;
  const auto* preview_value = object ? object->if_contains("preview") : nullptr;
  const bool preview = preview_value != nullptr && preview_value->is_bool() && preview_value->get_bool();
  // These checks come before anything is created, so a refusal here leaves no lease file and no
  // stored row. The workspace is checked because it is dereferenced below.
  if (grant.shell == ShellMode::disabled || !usable_worker(settings.worker) || !grant.available ||
      command == nullptr || !command->is_string() || (preview && !grant.keep_preview) || !workspace) {
    co_return Answer(preflight_refusal());
  }
  const std::string command_text(command->get_string());
  Prepared out;
  out.timeout = preview ? kPreviewTimeout : timeout_of(arguments);
  out.id = tools_common::id();
  std::string hex = out.id;
  // is_task_unit accepts only hexadecimal digits after the prefix, so the dashes have to go.
  std::erase(hex, '-');
  const std::string unit = std::string(kUnitPrefix) + hex;
  const bool sandbox = grant.shell == ShellMode::sandbox;
  auto config = workspace->shell_config(command_text, sandbox, grant.network);
  if (!config) co_return Answer(preflight_refusal());
  if (sandbox) {
    auto resources = co_await processes.store()->skill_resources(run_id);
    // A store failure is an error, not a refusal record; no lease file exists yet, so there is
    // nothing to remove.
    if (!resources) co_return invocation::JournalUnavailable::error();
    config->skill_resources = std::move(*resources);
  }
  const std::string lease_path = settings.lease_folder + "/" + std::string(kLeasePrefix) + tools_common::id();
  const std::string token = tools_common::id();
  if (!create_lease(lease_path)) co_return Answer(preflight_refusal());
  config->lease_path = lossy(lease_path);
  config->lease_token = token;
  out.lease_token = token;
  // The worker expects its configuration directly after the mode, so the further arguments come
  // last.
  out.argv = {settings.worker, "--shell-worker", config->to_text()};
  out.argv.insert(out.argv.end(), settings.worker_arguments.begin(), settings.worker_arguments.end());
#if KOVRA_RUN_TEST_TIMING
  if (const char* hold = std::getenv(runner::kHoldStartVariable); hold != nullptr && hold[0] == '/') {
    out.argv.insert(out.argv.end(), {std::string(runner::kHoldStart), hold});
  }
#endif

  auto& record = out.record;
  record.run_id = run_id;
  record.unit = unit;
  record.status = "running";
  record.preview = preview;
  record.command_preview = tools_common::process::progress_excerpt(command_text);
  // The record keeps the exact path for file operations; the configuration and the payload get the
  // form fit for text.
  record.lease_path = lease_path;
  json::Object payload;
  payload["id"] = out.id;
  payload["run_id"] = run_id;
  payload["unit"] = unit;
  payload["output"] = "";
  payload["lease_path"] = lossy(lease_path);
  payload["command_preview"] = record.command_preview ? json::Value(*record.command_preview) : json::Value(nullptr);
  payload["isolated_process"] = false;
  // The row is stored before any worker starts, so if the runtime ends in between, the next one
  // still finds the command and its lease path among the active records.
  auto saved = co_await processes.store()->save(run_id, out.id, unit, "running", json::Value(std::move(payload)));
  if (!saved) {
    // No record or worker knows this path yet, so nothing else would remove the file.
    cleanup_lease(lease_path);
    co_return invocation::JournalUnavailable::error();
  }
  co_return Answer(std::move(out));
}

}  // namespace

async::Task<Result<json::Value>> start(Processes processes, std::string run_id, ShellGrant grant, json::Value arguments,
                                       std::shared_ptr<const tools_files::Workspace> workspace) {
  auto shared = processes.shared();
  if (!co_await admit(shared)) co_return limit_refusal();
  auto prepared = co_await prepare(processes, run_id, grant, std::move(arguments), std::move(workspace));
  if (!prepared || std::holds_alternative<json::Value>(*prepared)) {
    co_await give_back(shared);
    if (!prepared) co_return std::move(prepared).error();
    co_return std::get<json::Value>(std::move(*prepared));
  }
  Prepared ready = std::get<Prepared>(std::move(*prepared));
  async::CancellationToken cancel;
  ready.record.cancel = cancel;
  // Copied here because the record is moved into the table below.
  std::string lease = ready.record.lease_path;
  {
    // Giving up the reservation and inserting the record under one hold keeps admission from
    // counting this start twice or not at all.
    auto guard = co_await shared->lock.hold();
    --shared->reserved;
    shared->records.emplace_back(ready.id, std::move(ready.record));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto supervisor = async::spawn(executor, supervise(processes, ready.id, std::move(ready.argv), std::move(lease),
                                                     std::move(ready.lease_token), cancel, ready.timeout));
  auto clock = processes.settings().clock;
  {
    // The wait ends at whichever comes first, the end of the supervision or the time limit, so a
    // short command is answered early and a long one while it still runs.
    async::detail::SleepSource timer(*clock, async::after(clock->now(), answer_wait(ready.timeout)));
    async::detail::Wait wait;
    wait.arm(supervisor.source());
    wait.arm(timer);
    co_await wait.fired();
  }
  // Joining brings out a failure of the supervision itself, which the status record would not
  // show.
  if (supervisor.finished()) {
    auto joined = co_await supervisor.join();
    if (!joined.ok()) co_return Error::coded("process_supervision_failed", joined.what());
  }
  // The record was moved into the table and may have changed since, so the answer is read from
  // there, with the first 64000 bytes of output.
  co_return co_await owned_process_lookup(processes, std::move(run_id), std::move(ready.id), 0);
}

async::Task<Result<json::Value>> owned_process_lookup(Processes processes, std::string run_id, std::string id,
                                                      std::uint64_t offset) {
  auto shared = processes.shared();
  auto guard = co_await shared->lock.hold();
  auto owned = owned_process(shared->find(id), run_id);
  if (!owned) co_return std::move(owned).error();
  co_return snapshot(id, **owned, offset);
}

async::Task<Result<json::Value>> send_input(Processes processes, std::string run_id, std::string id, std::string text) {
  auto shared = processes.shared();
  // The lock is held until the delivery ends, so two texts cannot mix; other operations that need
  // the table wait meanwhile, for about five seconds at most.
  auto guard = co_await shared->lock.hold();
  auto owned = owned_process(shared->find(id), run_id);
  if (!owned) co_return std::move(owned).error();
  std::shared_ptr<Fd> input = (*owned)->input;
  if (!input || !input->valid()) {
    co_return invocation::RejectedBeforeDispatch{"process_input_unavailable", "The process no longer accepts input.",
                                                 nullptr}
        .error();
  }
  // 0 delivered, 1 limit passed, 2 failed.
  auto deliver = [input, text = std::move(text)] {
    // Without O_NONBLOCK a write to a full pipe would block past the deadline; with it the write
    // fails with EAGAIN and the loop waits in poll instead.
    const int flags = ::fcntl(input->get(), F_GETFL);
    if (flags < 0 || ::fcntl(input->get(), F_SETFL, flags | O_NONBLOCK) != 0) return 2;
    const auto deadline = std::chrono::steady_clock::now() + kInputLimit;
    std::size_t sent = 0;
    while (sent < text.size()) {
      // A write may take only part of the text: if the first takes 65536 of 100000 bytes, the next
      // starts at 65536 with 34464 left.
      const ssize_t n = ::write(input->get(), text.data() + sent, text.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return 2;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The deadline is looked at only after a write that made no progress. Less than a whole
      // millisecond left rounds to 0 and counts as passed.
      if (left.count() <= 0) return 1;
      // The result of poll is not needed: the loop writes again either way, and the deadline
      // decides when to give up.
      pollfd waiting{input->get(), POLLOUT, 0};
      (void)::poll(&waiting, 1, static_cast<int>(left.count()));
    }
    return 0;
  };
  // The writes and the poll block their thread, so they run on the blocking pool and not on the
  // coroutine's executor.
  const int delivered = co_await async::run_blocking(processes.settings().blocking, std::move(deliver));
  json::Object out;
  if (delivered == 0) {
    out["sent"] = true;
    co_return json::Value(std::move(out));
  }
  // Part of the text may have been taken before the limit or the failure, so the answer claims
  // neither delivery nor its absence; sending the whole text again could repeat that part.
  out["status"] = "uncertain";
  out["code"] = delivered == 1 ? "process_input_timeout" : "process_input_outcome_unknown";
  out["id"] = id;
  co_return json::Value(std::move(out));
}

}  // namespace kovra::tools_shell::processes
