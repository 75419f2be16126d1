// The extension listener: descriptor, accept loop, handshake, and the session's requests.
//
// The listener and each handshake's hello read are plain threads (a descriptor waited on with
// poll and a deadline); the part of the handshake that takes the session lock runs as a task.

#include "kovra/tools_browser/extension.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/hosts.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/tools_browser/transport.hpp"

namespace kovra::tools_browser {

// Accepts loopback connections on one thread, reads each hello on a thread of its own and finishes
// the handshake as a task that installs the single session. The link lock covers installing, using
// and dropping that session, so requests run one after another and a handshake cannot swap the
// link under them. The threads start with weak references, so an idle listener does not keep this
// state alive. Destruction wakes the accept thread and joins it before the descriptors it polls
// are closed.
struct Extension::Shared {
  ReadinessCache readiness;
  async::AsyncMutex link_lock;
  std::unique_ptr<Transport> link;  // under link_lock
  async::Executor executor;
  std::shared_ptr<const async::Clock> clock;
  ExtensionTiming timing;
  std::string token;
  std::vector<std::string> origins;
  std::uint16_t port = 0;
  Fd listener;
  Fd wake;
  std::atomic<bool> stopped{false};
  std::atomic<bool> links_allowed{true};
  std::thread acceptor;
  // What the session of `reported_generation` last reported with an observation.
  std::mutex reported_lock;
  std::optional<std::uint64_t> reported_generation;
  json::Value reported;

  ~Shared() {
    wake_acceptor();
    if (!acceptor.joinable()) return;
    // The last reference may be dropped on the accept thread itself, and a thread cannot join
    // itself.
    if (acceptor.get_id() == std::this_thread::get_id()) {
      acceptor.detach();
    } else {
      acceptor.join();
    }
  }
  void wake_acceptor() {
    stopped = true;
    const std::uint64_t one = 1;
    // The eventfd is never read, so it stays readable after this write and the accept loop cannot
    // miss the wake, even if it was not in poll at the time.
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

Result<void> os_failure() { return fd::os_error(errno); }

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    // The address arrives in network byte order, while the range check is given the host-order
    // number.
    return hosts::is_loopback_ipv4(ntohl(v4.sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// A refusal is never answered: our direction ends, then the connection.
void refuse(Fd connection) {
  if (connection.valid()) ::shutdown(connection.get(), SHUT_RDWR);
}

// The hello line (line feed included) and the bytes behind it, read under the deadline.
std::optional<std::pair<std::string, std::string>> read_hello(int socket, SteadyClock::time_point deadline) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const auto end = buffer.find('\n');
    if (end != std::string::npos) {
      // The limit is checked here as well because one read can bring in more than the limit. A
      // line feed at index 4095 makes a line of 4096 bytes and passes; at index 4096 the line is
      // refused.
      if (end + 1 > kMaxHello) return std::nullopt;
      // A peer may send its first frames right behind the hello. Those bytes have already left the
      // socket, so they are handed on for the transport to read first.
      return std::make_pair(buffer.substr(0, end + 1), buffer.substr(end + 1));
    }
    if (buffer.size() >= kMaxHello) return std::nullopt;
    // The time left is worked out anew on each pass, so a peer that sends one byte at a time
    // cannot stretch the deadline. Less than a whole millisecond counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd waiting{socket, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // A timeout and an interrupted poll both go round again, where the time left decides whether
    // to go on.
    if (ready <= 0) continue;
    const ssize_t got = ::read(socket, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

bool same_secret(std::string_view given, std::string_view token) {
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of a guess was right. The sizes are compared first because CRYPTO_memcmp
  // reads the same number of bytes from both sides.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Both the token and the origin must match. Origins are compared as whole strings, with no
// wildcard or case folding, and an empty list admits nobody.
bool hello_allowed(const std::string& line, const Extension::Shared& shared) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return false;
  const auto& hello = value->as_object();
  const auto* token = hello.if_contains("token");
  if (token == nullptr || !token->is_string() || !same_secret(token->get_string(), shared.token)) return false;
  const auto* origin = hello.if_contains("origin");
  if (origin == nullptr || !origin->is_string()) return false;
  for (const auto& allowed : shared.origins) {
    if (origin->get_string() == allowed) return true;
  }
  return false;
}

// Called under the link lock, so the readiness generation is that of the link that answered.
void keep_reported(Extension::Shared& shared, const json::Value& observation) {
  const auto* fields = observation.if_object();
  const auto* capabilities = fields != nullptr ? fields->if_contains("capabilities") : nullptr;
  // An observation without the member leaves the previous report in place; an explicit null
  // replaces it.
  if (capabilities == nullptr) return;
  const auto generation = shared.readiness.snapshot().session_generation;
  std::lock_guard guard(shared.reported_lock);
  shared.reported_generation = generation;
  shared.reported = *capabilities;
}

// The second half of a handshake: the session lock, the old session, the welcome.
async::Task<void> welcome(std::shared_ptr<Extension::Shared> shared, Fd connection, std::string pending,
                          async::Instant deadline) {
  auto guard = co_await shared->link_lock.hold();
  // Read again under the lock: whoever turned links off closes the session under it next, so a
  // hello read before the switch cannot slip a session in behind that close.
  if (!shared->links_allowed) {
    refuse(std::move(connection));
    co_return;
  }
  if (shared->link && shared->link->alive()) {
    // A newcomer does not push out a live session; it waits for that session to end. The deadline
    // was set at accept time, so with the default five seconds a hello that took two leaves three
    // for this wait.
    const bool ended = co_await shared->link->closed(shared->clock, deadline);
    if (!ended) {
      refuse(std::move(connection));
      co_return;
    }
  }
  // The old link goes before the new one starts, and it is gone even if a step below fails, which
  // leaves no session at all.
  shared->link.reset();
  // The welcome must be the first line the peer reads. It is written before the link exists, and
  // the lock keeps requests out until then.
  if (!fd::write_all(connection.get(), kWelcome)) {
    refuse(std::move(connection));
    co_return;
  }
  // The transport owns its writer and reader separately, so the one socket is duplicated and each
  // side closes its own descriptor.
  Fd writer(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer.valid()) {
    refuse(std::move(connection));
    co_return;
  }
  shared->link = Transport::start(std::move(writer), std::move(connection), std::move(pending), shared->readiness);
}

// Carries two deadlines for the same limit: the steady clock bounds poll on this thread, and the
// injected clock bounds the task's wait. The strong reference taken here keeps the shared state
// alive until the hello has been read or refused.
void handshake(std::weak_ptr<Extension::Shared> weak, Fd connection, SteadyClock::time_point deadline,
               async::Instant task_deadline) {
  auto shared = weak.lock();
  if (!shared) return;
  auto hello = read_hello(connection.get(), deadline);
  if (!hello || !hello_allowed(hello->first, *shared)) {
    refuse(std::move(connection));
    return;
  }
  async::spawn(shared->executor, welcome(shared, std::move(connection), std::move(hello->second), task_deadline));
}

// Gets the two descriptors as plain numbers, since their owner is the shared state, whose
// destructor joins this thread before closing them.
void accept_loop(std::weak_ptr<Extension::Shared> weak, int listener, int wake) {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is looked at before the listener, so a stop wins over a connection that is ready at
    // the same moment.
    if ((fds[1].revents & POLLIN) != 0) return;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    Fd connection(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;  // the listener is done for good; a connected session carries on
    }
    if (!is_loopback(peer)) continue;
    auto shared = weak.lock();
    if (!shared) return;
    // Refusing here spares a thread and a hello read. The check is repeated in welcome() because
    // the switch may change in between.
    if (!shared->links_allowed) {
      refuse(std::move(connection));
      continue;
    }
    const auto deadline = SteadyClock::now() + shared->timing.handshake;
    const auto task_deadline = async::after(shared->clock->now(), shared->timing.handshake);
    // The strong reference is given up before the next poll, which can block without limit; held
    // through it, the state would never be destroyed.
    shared.reset();
    std::thread(handshake, weak, std::move(connection), deadline, task_deadline).detach();
  }
}

Result<std::pair<Fd, std::uint16_t>> bind_loopback() {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fd::os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below for the
  // descriptor.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fd::os_error(errno);
  if (::listen(socket.get(), 16) != 0) return fd::os_error(errno);
  socklen_t size = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return fd::os_error(errno);
  return std::make_pair(std::move(socket), ntohs(address.sin_port));
}

std::string descriptor_text(std::uint16_t port, const std::string& token, const std::vector<std::string>& origins) {
  json::Object descriptor;
  descriptor["port"] = port;
  descriptor["token"] = token;
  json::Array allowed;
  for (const auto& origin : origins) allowed.emplace_back(origin);
  descriptor["allowed_origins"] = std::move(allowed);
  return json::to_string(descriptor);
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& folder, std::string_view name, std::string_view text) {
  const auto target = folder / std::string(name);
  // The staged file lies in the same folder because rename cannot cross file systems. For
  // `extension.json` its name is `.extension.json.` followed by a fresh UUID, and O_EXCL makes the
  // open fail if that name exists.
  const auto staged = folder / ("." + std::string(name) + "." + uuid::v4());
  Fd file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return os_failure();
  // Not synced: the rename alone shows readers the whole text, and what the file describes (a
  // listener of this process) does not outlive the machine's end either.
  auto written = fd::write_all(file.get(), text);
  file.reset();
  // Renaming over an existing file makes ext4 write the new file's data out first, waiting on a
  // busy disk for milliseconds of every start. A reader may find no descriptor for a moment, as
  // before the first start; the old one named a listener that is gone.
  if (written) ::unlink(target.c_str());
  // The error is captured before the cleanup below, whose own unlink may change errno. If the
  // rename fails, the old file is already gone and no file is left under the name.
  if (written && ::rename(staged.c_str(), target.c_str()) != 0) written = os_failure();
  if (!written) ::unlink(staged.c_str());
  return written;
}

Result<Extension> Extension::listen(const std::filesystem::path& folder, std::vector<std::string> allowed_origins,
                                    async::Executor executor, std::shared_ptr<const async::Clock> clock,
                                    ExtensionTiming timing, bool links_allowed) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::coded("io", ec.message());
  KOVRA_TRY(auto bound, bind_loopback());
  auto shared = std::make_shared<Shared>();
  // Each call makes a new token, so a hello built from an earlier descriptor is refused.
  shared->token = uuid::v4() + uuid::v4();
  shared->origins = std::move(allowed_origins);
  shared->port = bound.second;
  shared->listener = std::move(bound.first);
  shared->executor = std::move(executor);
  shared->clock = std::move(clock);
  shared->timing = timing;
  shared->links_allowed = links_allowed;
  shared->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!shared->wake.valid()) return fd::os_error(errno);
  // The folder may have existed with wider permissions, so it is narrowed before the token is
  // written into it.
  if (::chmod(folder.c_str(), 0700) != 0) return fd::os_error(errno);
  KOVRA_TRY_VOID(replace_file(folder, kDescriptorName, descriptor_text(shared->port, shared->token, shared->origins)));
  // The thread starts last, once the fields it reads are set. A host that reads the descriptor
  // sooner waits in the listen backlog. The weak reference matters because the state owns the
  // thread: a strong one would keep both alive for good.
  shared->acceptor =
      std::thread(accept_loop, std::weak_ptr<Shared>(shared), shared->listener.get(), shared->wake.get());
  return Extension(std::move(shared));
}

async::Task<Result<json::Value>> Extension::request(std::string method, json::Value params) const {
  // The coroutine keeps its own reference across suspensions, so the state lives on even if the
  // Extension is destroyed meanwhile.
  auto shared = shared_;
  auto guard = co_await shared->link_lock.hold();
  if (!shared->link) {
    if (method == "status") co_return json::Value(json::Object{{"connected", false}, {"mode", "extension"}});
    co_return Error::coded("browser_not_connected", text::kConnectTab);
  }
  // Noted now because `method` is moved into the request below.
  const bool observing = method == "observe";
  async::CancellationToken abandon;
  // The limit starts once the lock is held, so time spent queueing behind another request does not
  // count.
  auto timer = shared->clock->schedule(async::after(shared->clock->now(), shared->timing.request),
                                       [abandon] { abandon.cancel(); });
  auto outcome = co_await shared->link->request(std::move(method), std::move(params), abandon,
                                                std::string(text::kExtensionTimedOut));
  timer->cancel();
  if (observing && outcome) keep_reported(*shared, *outcome);
  // An ordinary failure reply leaves the link in sync and the session stays. After a timeout the
  // link is out of sync and is dropped, so the next request gets the message to connect the tab.
  if (!shared->link->in_sync() || !shared->link->alive()) shared->link.reset();
  co_return outcome;
}

async::Task<void> Extension::close() const {
  auto shared = shared_;
  // Waits for a request in flight, which can take up to the request limit.
  auto guard = co_await shared->link_lock.hold();
  shared->link.reset();
}

async::Task<bool> Extension::ready() const {
  auto shared = shared_;
  auto guard = co_await shared->link_lock.hold();
  co_return shared->link != nullptr && shared->link->alive() && shared->link->in_sync();
}

// Does not take the link lock, so it answers while a request is running. A report counts only for
// the generation that made it: if generation 3 reported and generation 4 is now connected, the
// answer is a single null.
std::vector<json::Value> Extension::reported_capabilities() const {
  const auto now = shared_->readiness.snapshot();
  if (!now.transport_connected) return {};
  std::lock_guard guard(shared_->reported_lock);
  if (shared_->reported_generation != now.session_generation) return {json::Value(nullptr)};
  return {shared_->reported};
}

const ReadinessCache& Extension::readiness() const { return shared_->readiness; }
std::uint16_t Extension::port() const { return shared_->port; }
void Extension::stop() const { shared_->wake_acceptor(); }
// Does not touch a session already connected. To end it too, turn links off first and then call
// close(); in the other order a handshake could install a new session between the two.
void Extension::take_links(bool allowed) const { shared_->links_allowed = allowed; }

}  // namespace kovra::tools_browser
