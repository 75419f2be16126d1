// The computer host's reading loop, its request tasks, the revocation watchers and the one writer.

#include "kovra/runtime/computer/host_server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kovra/base/async/queue.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/runtime/computer/host_answers.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/protocol/computer_host.hpp"
#include "kovra/runtime/rpc/line_reader.hpp"
#include "kovra/tools_computer/capture_client.hpp"
#include "kovra/tools_computer/local_computer.hpp"

namespace kovra::runtime::computer {
namespace {

namespace ch = protocol::computer_host;

// How long the end of the mode waits for the revocation lines of the sessions it just ended.
constexpr std::chrono::seconds kRevocationWait{10};

// The error codes that `host_failure` passes on to the client as "setup"; an error with another
// code reaches the client as a message only.
constexpr std::array<std::string_view, 5> kSetupCodes = {
    tools_computer::setup_error::kConsentCancelled, tools_computer::setup_error::kScreenRecordingMissing,
    tools_computer::setup_error::kControlMissing, "permission_incomplete", "screen_not_shared"};

// State shared by the reading loop, the request tasks, the watchers and the writer. Each of those
// tasks holds a shared_ptr to it. `tasks` and `watchers` each have their own lock, and no code
// here holds both at once.
struct Host {
  std::shared_ptr<tools_computer::LocalComputer> computer;
  async::Executor executor;
  async::Executor blocking;
  std::function<bool()> trusted;
  // Once this process was found trusted the driver is kept; until then every drive asks again.
  std::atomic<bool> driver_ready{false};
  // Reply lines and revocation lines all pass through this queue, so only the writer touches the
  // output.
  async::Queue<std::string> replies;
  // Cancelled when the writer gave up: watchers stop waiting for revocations nobody will read.
  async::CancellationToken writer_gone;
  // Number of successful connects so far: 0 until the first one, then the number of the latest
  // session.
  std::atomic<std::uint64_t> sessions{0};
  std::mutex tasks_lock;
  std::map<std::uint64_t, async::CancellationToken> tasks;  // running requests by id
  std::mutex watchers_lock;
  std::vector<async::JoinHandle<void>> watchers;
};

// Builds the one line that answers request `id`, with either "value" or "error". Status and
// session are read while the line is built, so they describe the host at that moment and not when
// the request arrived.
std::string reply_line(Host& host, std::uint64_t id, const Result<json::Value>& outcome) {
  json::Object out;
  out["id"] = id;
  if (outcome) {
    out["value"] = *outcome;
  } else {
    out["error"] = host_failure(outcome.error());
  }
  out["status"] = host.computer->status_now();
  out["session"] = host.sessions.load();
  return json::to_string(out);
}

async::Task<void> watch_revocation(std::shared_ptr<Host> host, async::CancellationToken revoked,
                                   std::uint64_t session) {
  // The wait must end on either of two tokens. `either` is a child of `writer_gone`, so it follows
  // that one by itself, and the callback below cancels it when the session is revoked.
  auto either = host->writer_gone.child();
  {
    auto registration = revoked.on_cancel([either] { either.cancel(); });
    co_await either.cancelled();
  }
  // Waking up does not tell which token fired. Only a real revocation writes a line; a lost writer
  // ends the watcher silently.
  if (revoked.is_cancelled()) host->replies.push(json::to_string(json::Object{{"revoked", session}}));
}

async::Task<Result<json::Value>> connect(std::shared_ptr<Host> host, async::CancellationToken abandon) {
  // This system keeps no restore tokens, so what the client asks to keep changes nothing here.
  auto status = co_await host->computer->connect(abandon);
  if (!status) co_return std::move(status).error();
  // Counted only after a successful connect, so a failed attempt uses up no number. The reply to
  // this request is built later and already carries the new number.
  const auto session = ++host->sessions;
  auto revoked = co_await host->computer->revocation();
  {
    std::lock_guard guard(host->watchers_lock);
    // The handle is kept so that `shut_down` can wait for the watcher to queue its line.
    host->watchers.push_back(async::spawn(host->executor, watch_revocation(host, std::move(revoked), session)));
  }
  json::Object outcome;
  outcome["status"] = std::move(*status);
  co_return json::Value(std::move(outcome));
}

// Runs one driver call inside the computer's own `drive`, which hands the driver to the body. The
// trust check sits in the body, so it is made when the call gets its turn and not when the request
// is read.
async::Task<Result<json::Value>> drive(std::shared_ptr<Host> host, ch::Call call, async::CancellationToken cancel) {
  auto body = [host, call = std::move(call)](tools_common::surface::SurfaceDriver& driver) mutable
      -> async::Task<json::Value> {
    if (!host->driver_ready.load()) {
      // A host set up without a trust check counts as not trusted. The refusal is a normal value,
      // so the client finds it under "value" as a "failed" answer, not under "error".
      if (!host->trusted || !host->trusted()) co_return untrusted_answer();
      host->driver_ready.store(true);
    }
    co_return co_await answer_call(driver, std::move(call));
  };
  co_return co_await host->computer->drive(std::move(cancel), std::move(body));
}

async::Task<Result<json::Value>> carry_out(std::shared_ptr<Host> host, ch::Op op, async::CancellationToken cancel) {
  auto& computer = *host->computer;
  if (std::holds_alternative<ch::op::Status>(op.value)) co_return co_await computer.status();
  if (std::holds_alternative<ch::op::Connect>(op.value)) co_return co_await connect(host, std::move(cancel));
  if (std::holds_alternative<ch::op::Disconnect>(op.value)) co_return co_await computer.end_sharing();
  if (auto* r = std::get_if<ch::op::Release>(&op.value)) co_return json::Value(co_await computer.release(r->run));
  if (auto* p = std::get_if<ch::op::Preview>(&op.value)) co_return co_await computer.preview(std::move(p->options));
  if (auto* b = std::get_if<ch::op::Bind>(&op.value)) {
    co_await computer.bind_observation_owner(b->run);
    co_return json::Value(nullptr);
  }
  if (auto* o = std::get_if<ch::op::Owns>(&op.value)) {
    co_return json::Value(co_await computer.owns_observation(o->run));
  }
  if (auto* c = std::get_if<ch::op::Clear>(&op.value)) {
    co_await computer.clear_observation(c->run);
    co_return json::Value(nullptr);
  }
  if (std::holds_alternative<ch::op::Reset>(op.value)) {
    co_await computer.reset();
    co_return json::Value(nullptr);
  }
  // Hello and Cancel never get here, since `serve_host` handles both before it admits a request.
  // Another unhandled operation would throw at this point, and `run_request` would turn that into
  // an error reply.
  auto& call = std::get<ch::op::Drive>(op.value).call;
  co_return co_await drive(host, std::move(call), std::move(cancel));
}

async::Task<void> run_request(std::shared_ptr<Host> host, ch::Request request, async::CancellationToken cancel) {
  // A placeholder, since a Result must hold something; it is replaced both when the operation
  // returns and when it throws a standard exception.
  Result<json::Value> outcome = Error::coded("computer_host", "request failed");
  try {
    outcome = co_await carry_out(host, std::move(request.op), cancel);
  } catch (const std::exception& e) {
    outcome = Error::coded("computer_host", e.what());
  }
  {
    std::lock_guard guard(host->tasks_lock);
    host->tasks.erase(request.id);
  }
  // A cancelled request gets no reply, even if its work finished; the client must not wait for
  // one.
  if (cancel.is_cancelled()) co_return;
  host->replies.push(reply_line(*host, request.id, outcome));
}

// Loops because `write` may take only part of the bytes: if 4 of 10 go out, the next round sends
// the other 6. A signal that interrupts the call only repeats it.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::coded("io", fd::error_text("standard output", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

async::Task<Result<void>> write_replies(std::shared_ptr<Host> host, int fd) {
  while (auto line = co_await host->replies.pop()) {
    line->push_back('\n');
    // Capturing `line` by reference holds because this coroutine stays suspended, with `line`
    // alive, until the blocking write is done. Awaiting each write also keeps the lines whole and
    // in queue order.
    auto written = co_await async::run_blocking(host->blocking, [fd, &line] { return write_all(fd, *line); });
    if (!written) {
      host->replies.close();
      host->writer_gone.cancel();
      co_return written;
    }
  }
  co_return Result<void>{};
}

// The token is stored before the task is spawned, so a cancel read right after this request finds
// it, and a task that ends at once finds its entry to erase.
void admit(const std::shared_ptr<Host>& host, ch::Request request) {
  async::CancellationToken cancel;
  {
    // A reused id takes the entry over; the earlier request still runs and replies.
    std::lock_guard guard(host->tasks_lock);
    host->tasks[request.id] = cancel;
  }
  async::spawn(host->executor, run_request(host, std::move(request), cancel));
}

// An id that is unknown or already finished is ignored. The Cancel operation itself gets no reply
// either way.
void cancel_request(Host& host, std::uint64_t target) {
  std::lock_guard guard(host.tasks_lock);
  auto found = host.tasks.find(target);
  if (found == host.tasks.end()) return;
  found->second.cancel();
  host.tasks.erase(found);
}

void say(Host& host, std::uint64_t id, const Result<json::Value>& outcome) {
  host.replies.push(reply_line(host, id, outcome));
}

// The end of input: nothing still running replies, the sharing ends (its watcher writes the
// revocation line), and the writer drains what is queued.
Result<void> shut_down(async::Runtime& runtime, const std::shared_ptr<Host>& host,
                       async::JoinHandle<Result<void>> writer) {
  {
    std::lock_guard guard(host->tasks_lock);
    for (auto& [id, cancel] : host->tasks) cancel.cancel();
    host->tasks.clear();
  }
  // Comes before the watchers are joined, because ending the sharing is what lets them finish.
  runtime.block_on(host->computer->disconnect());
  std::vector<async::JoinHandle<void>> watchers;
  {
    std::lock_guard guard(host->watchers_lock);
    // Swapped out so that the joins below run without the lock, which a connect still finishing
    // may need.
    watchers.swap(host->watchers);
  }
  // One deadline for all watchers together, not 10 seconds each. If the first takes 4 seconds, the
  // rest share 6; once the time is up, each remaining join waits 0 ms.
  const auto deadline = std::chrono::steady_clock::now() + kRevocationWait;
  for (auto& watcher : watchers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)watcher.join_blocking(std::max(left, std::chrono::milliseconds(0)));
  }
  // Closed only after the watchers had their time, so their lines are queued first. The close is
  // also what ends the writer's loop, and the join below depends on it.
  host->replies.close();
  auto written = writer.join_blocking();
  if (!written || !written->ok()) return Error::coded("computer_host", "the reply writer stopped abnormally");
  return std::move(*written).value();
}

}  // namespace

json::Value host_failure(const Error& error) {
  json::Object out;
  out["message"] = error.message;
  for (auto code : kSetupCodes) {
    if (error.code == code) out["setup"] = code;
  }
  return out;
}

// Reads requests on the calling thread until the input ends. Hello and Cancel are handled here in
// reading order; the other operations run as tasks, so their replies may come in a different order
// than the requests.
Result<void> serve_host(async::Runtime& runtime, HostOptions options) {
  auto host = std::make_shared<Host>();
  host->computer = tools_computer::LocalComputer::make(runtime.blocking_executor());
  host->executor = runtime.executor();
  host->blocking = runtime.blocking_executor();
  host->trusted = std::move(options.trusted);
  auto writer = async::spawn(host->executor, write_replies(host, options.output));
  // One more than the limit, so that a line of exactly `kHostLineLimit` still fits and a longer
  // one can be told apart.
  rpc::LineReader input(options.input, kHostLineLimit + 1);
  bool greeted = false;
  for (;;) {
    auto line = input.next();
    if (line.status == rpc::Line::Status::end) break;
    if (line.status == rpc::Line::Status::unreadable) {
      return Error::coded("computer_host", "standard input could not be read as UTF-8 text");
    }
    auto request = line.cut || line.length > kHostLineLimit
                       ? Result<ch::Request>(Error::coded("computer_host", "too long"))
                       : ch::Request::from_json(line.text);
    // Without a parsed request there is no id to answer, so the line is only logged and reading
    // goes on.
    if (!request) {
      logging::event(logging::Level::warn, json::Object{{"event", "computer host: unreadable request"}});
      continue;
    }
    if (auto* hello = std::get_if<ch::op::Hello>(&request->op.value)) {
      // Set anew by every hello: a later one with a different version closes the gate again until
      // a matching one arrives.
      greeted = hello->version == kHostProtocol;
      if (greeted) {
        say(*host, request->id, json::Value(json::Object{{"version", kHostProtocol}}));
      } else {
        say(*host, request->id,
            Error::coded("computer_host", "computer host speaks protocol " + std::to_string(kHostProtocol) + ", not " +
                                          std::to_string(hello->version)));
      }
      continue;
    }
    // Stands before the Cancel branch, so even a cancel is refused with a reply until the versions
    // match.
    if (!greeted) {
      say(*host, request->id, Error::coded("computer_host", kHelloFirst));
      continue;
    }
    if (auto* cancel = std::get_if<ch::op::Cancel>(&request->op.value)) {
      cancel_request(*host, cancel->target);
      continue;
    }
    admit(host, std::move(*request));
  }
  return shut_down(runtime, host, std::move(writer));
}

}  // namespace kovra::runtime::computer
