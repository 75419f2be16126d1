// The loopback relay's life and its test-facing side: listeners on ephemeral ports, the scripts,
// the device records, the clock, commands to sockets, and the ordered log.

#include "support/test_relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "kovra/base/ascii.hpp"
#include "support/test_relay_state.hpp"

namespace kovra::testing {
namespace relay_detail {

// Runs a relay on loopback ports and lets a test script its answers, push frames to its sockets
// and read back an ordered log. TestRelay, the acceptor threads and the connection workers share
// one State through a shared_ptr: its mutex guards what they change, and its condition variable
// wakes the wait methods when the log grows. An acceptor gives each connection a worker thread.
// Methods ending in _locked expect the caller to hold the mutex. Shutdown follows a fixed order:
// flag, sockets shut down, acceptors joined, workers joined, folder removed.
std::int64_t State::now_locked() const {
  // A held clock stands still but still obeys the offset: held at 1000 with an offset of 60 it
  // reads 1060. The unit is Unix seconds.
  if (clock_held) return *clock_held + clock_offset;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() + clock_offset;
}

void State::append_locked(RelayLogEntry entry) {
  // Index and time are given under the caller's lock, so the order of the log, the indices and the
  // times agree even when several workers append.
  entry.index = next_index++;
  entry.at = std::chrono::steady_clock::now();
  log.push_back(std::move(entry));
  changed.notify_all();
}

// Refusal reasons are kept in a list beside the log; the notification lets waiting tests look
// again.
void State::refuse_locked(std::string reason) {
  refusals.push_back(std::move(reason));
  changed.notify_all();
}

void State::spawn(std::function<void()> work) {
  std::lock_guard guard(lock);
  // The thread is created under the lock, so its handle is in the list before the destructor can
  // collect the workers.
  workers.emplace_back(std::move(work));
}

void State::remember(int fd) {
  std::lock_guard guard(lock);
  connections.push_back(fd);
  // Closes the gap with stop(), which sets the flag first and then walks the connections under
  // this lock. A descriptor added before that walk is shut down by it; one added afterwards finds
  // the flag set and is shut down here. Without this a worker could block in a read that nobody
  // ends.
  if (stopping.load()) ::shutdown(fd, SHUT_RDWR);
}

// Has to come before the descriptor is closed: the kernel may reuse the number at once, and stop()
// would then shut down a stranger's socket.
void State::forget(int fd) {
  std::lock_guard guard(lock);
  std::erase(connections, fd);
}

// Opens a listener on a port the kernel picks. On failure it returns the untouched Listener, which
// ready() recognises by its negative descriptor.
Listener listen_loopback() {
  Listener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The calls run left to right and the first failure ends the chain. The port was left at 0, so
  // getsockname is what tells the real one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return listener;
  }
  listener.fd = fd;
  listener.port = ntohs(address.sin_port);
  return listener;
}

void accept_loop(const std::shared_ptr<State>& state, Listener& listener, std::function<void(int)> serve) {
  // Copied out so that the thread works on its own number and does not read the Listener, whose
  // acceptor field is being assigned at that moment.
  const int listening = listener.fd;
  listener.acceptor = std::thread([state, listening, serve = std::move(serve)] {
    for (;;) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal alone does not end the loop. Another error does, including the one accept4
        // gives once stop() has shut the listening socket down.
        if (errno == EINTR && !state->stopping.load()) continue;
        break;
      }
      // A connection that slipped in while the relay was stopping is closed unserved, and no
      // worker is started for it.
      if (state->stopping.load()) {
        ::close(fd);
        break;
      }
      // Remembered before the worker exists, so stop() can reach the connection even if its worker
      // has not run yet.
      state->remember(fd);
      // The server forgets the descriptor itself, before it closes it.
      state->spawn([fd, serve] { serve(fd); });
    }
    ::close(listening);
  });
}

}  // namespace relay_detail

using relay_detail::State;

// The names appear in the log's JSON and are what route_named looks up, so each has to stay
// unique. The return after the switch covers a value outside the enumeration.
std::string_view route_name(RelayRoute route) {
  switch (route) {
    case RelayRoute::challenges: return "POST /challenges";
    case RelayRoute::register_device: return "POST /devices";
    case RelayRoute::list_devices: return "GET /devices";
    case RelayRoute::patch_device: return "PATCH /devices/{id}";
    case RelayRoute::patch_features: return "PATCH /devices/{id}/features";
    case RelayRoute::session: return "POST /session";
    case RelayRoute::authorize: return "POST /hosts/{id}/commands/{x}/authorize";
    case RelayRoute::delete_device: return "DELETE /devices/{id}";
    case RelayRoute::overview: return "GET /overview";
    case RelayRoute::capabilities: return "GET /hosts/{h}/capabilities";
    case RelayRoute::conversations: return "GET /hosts/{h}/conversations";
    case RelayRoute::conversation: return "GET /hosts/{h}/conversations/{c}";
    case RelayRoute::command: return "POST /hosts/{h}/commands";
    case RelayRoute::receipt: return "GET /hosts/{h}/commands/{x}";
    case RelayRoute::attachment: return "POST /attachments";
    case RelayRoute::attachment_content: return "PUT /attachments/{a}/content";
    case RelayRoute::resource_prepare: return "POST /hosts/{h}/conversations/{c}/resources/{r}/prepare";
    case RelayRoute::resource_status: return "GET /hosts/{h}/conversations/{c}/resources/{r}";
    case RelayRoute::resource_preview: return "GET /hosts/{h}/conversations/{c}/resources/{r}/preview";
    case RelayRoute::resource_content: return "GET /hosts/{h}/conversations/{c}/resources/{r}/content";
    case RelayRoute::unlink_controller: return "DELETE /devices/{id}/controllers/{x}";
    case RelayRoute::restore_controller: return "PUT /devices/{id}/controllers/{x}";
    case RelayRoute::attachment_record: return "GET /attachments/{a}";
    case RelayRoute::attachment_download: return "GET /attachments/{a}/content";
    case RelayRoute::attachment_imported: return "POST /attachments/{a}/imported";
    case RelayRoute::pending_resources: return "GET /resources/pending";
    case RelayRoute::resource_upload: return "PUT /hosts/{h}/conversations/{c}/resources/{r}/content";
    case RelayRoute::other: return "other";
  }
  return "other";
}

// Finds the route by comparing with route_name, so the spelling lives in one place. The match is
// exact, placeholders included. A new route must also be added to this list, or its name will not
// be found.
std::optional<RelayRoute> route_named(std::string_view name) {
  for (const auto route : {RelayRoute::challenges,
                           RelayRoute::register_device,
                           RelayRoute::list_devices,
                           RelayRoute::patch_device,
                           RelayRoute::patch_features,
                           RelayRoute::session,
                           RelayRoute::authorize,
                           RelayRoute::delete_device,
                           RelayRoute::overview,
                           RelayRoute::capabilities,
                           RelayRoute::conversations,
                           RelayRoute::conversation,
                           RelayRoute::command,
                           RelayRoute::receipt,
                           RelayRoute::attachment,
                           RelayRoute::attachment_content,
                           RelayRoute::resource_prepare,
                           RelayRoute::resource_status,
                           RelayRoute::resource_preview,
                           RelayRoute::resource_content,
                           RelayRoute::unlink_controller,
                           RelayRoute::restore_controller,
                           RelayRoute::attachment_record,
                           RelayRoute::attachment_download,
                           RelayRoute::attachment_imported,
                           RelayRoute::pending_resources,
                           RelayRoute::resource_upload,
                           RelayRoute::other}) {
    if (route_name(route) == name) return route;
  }
  return std::nullopt;
}

// Gives the index and whichever of request and frame the entry holds; the time of the entry is
// left out.
json::Object relay_log_json(const RelayLogEntry& entry) {
  json::Object out;
  out["index"] = entry.index;
  if (entry.request) {
    const auto& request = *entry.request;
    json::Object seen;
    seen["method"] = request.method;
    seen["path"] = request.path;
    seen["query"] = request.query;
    // Pairs in an array keep the order of the headers and any repeated name, both of which an
    // object could lose.
    json::Array headers;
    for (const auto& [name, value] : request.headers)
      headers.push_back(json::Array{json::Value(name), json::Value(value)});
    seen["headers"] = std::move(headers);
    seen["body"] = request.body;
    seen["route"] = route_name(request.route);
    seen["signed"] = request.is_signed;
    seen["status"] = request.status;
    seen["refusal"] = request.refusal;
    out["request"] = std::move(seen);
  }
  if (entry.frame) {
    // Indexed by the numeric value of the frame's kind, so these names must stand in the order in
    // which the enumeration declares its values.
    static constexpr std::string_view kKinds[] = {"opened", "from_runtime", "to_runtime", "closed"};
    json::Object frame;
    frame["kind"] = kKinds[static_cast<int>(entry.frame->kind)];
    frame["socket"] = entry.frame->socket;
    frame["text"] = entry.frame->text;
    out["frame"] = std::move(frame);
  }
  return out;
}

RelayReply RelayReply::json(int status, std::string body) {
  RelayReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// For "expired" the body is {"detail":{"code":"expired"}}. The code is inserted as it is, so it
// must not need JSON escaping.
RelayReply RelayReply::code(int status, std::string_view code) {
  return json(status, R"({"detail":{"code":")" + std::string(code) + R"("}})");
}

RelayReply RelayReply::html_500() {
  RelayReply reply;
  reply.status = 500;
  reply.content_type = "text/html";
  reply.body = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  return reply;
}

RelayReply RelayReply::redirect(std::string location) {
  RelayReply reply;
  reply.shape = Shape::redirect;
  reply.status = 302;
  // A redirect has no body of its own here: the field carries the target address.
  reply.body = std::move(location);
  return reply;
}

// Records only the size and the way of framing it; no body of that size is built here.
RelayReply RelayReply::sized(std::size_t bytes, bool chunked) {
  RelayReply reply;
  reply.shape = chunked ? Shape::oversize_chunked : Shape::oversize_length;
  reply.size = bytes;
  return reply;
}

// The size asked for is exactly kBodyLimit.
RelayReply RelayReply::oversize(bool chunked) { return sized(relay_detail::kBodyLimit, chunked); }

RelayReply RelayReply::hang() {
  RelayReply reply;
  reply.shape = Shape::hang;
  return reply;
}

RelayReply RelayReply::reset_mid_body() {
  RelayReply reply;
  reply.shape = Shape::reset_mid_body;
  reply.size = 4096;
  return reply;
}

// Ignores the case of the name, as HTTP does, and returns the value of the first match when a
// header is repeated.
std::optional<std::string> RelayRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

TestRelay::TestRelay(RelayOptions options) : state_(std::make_shared<State>()) {
  auto& state = *state_;
  state.options = std::move(options);
  // Starts as the option says; set_ready_frame can change it while the relay runs.
  state.send_ready = state.options.auto_ready;
  state.overview = relay_detail::empty_overview();
  // The random part keeps relays that run at the same time out of each other's folders.
  state.folder = std::filesystem::temp_directory_path() / ("kovra-test-relay-" + relay_detail::random_hex(8));
  std::filesystem::create_directories(state.folder);
  // Returning here leaves ca_file empty and the listeners unopened, so the failure shows in
  // ready() and not as an exception.
  if (!relay_detail::make_certificates(state.certificates)) return;
  state.ca_file = state.folder / "ca.pem";
  std::ofstream(state.ca_file) << state.certificates.ca;
  state.http = relay_detail::listen_loopback();
  state.ws = relay_detail::listen_loopback();
  for (const auto leaf : {RelayLeaf::good, RelayLeaf::other_ca, RelayLeaf::name_mismatch, RelayLeaf::expired}) {
    state.wss[leaf] = relay_detail::listen_loopback();
  }
  // The sockets are all opened before the first thread starts. If one failed, no acceptor runs,
  // and the destructor closes the others itself.
  if (!ready()) return;
  // The threads hold the State itself and not this object, so what they use lives as long as they
  // do.
  const auto shared = state_;
  relay_detail::accept_loop(shared, state.http, [shared](int fd) { relay_detail::serve_http(shared, fd); });
  relay_detail::accept_loop(shared, state.ws,
                            [shared](int fd) { relay_detail::serve_socket(shared, fd, std::nullopt); });
  for (auto& [leaf, listener] : state.wss) {
    relay_detail::accept_loop(shared, listener,
                              [shared, chosen = leaf](int fd) { relay_detail::serve_socket(shared, fd, chosen); });
  }
}

TestRelay::~TestRelay() {
  // Unblocks the threads before they are joined; a join without it could wait on an accept or a
  // read that does not return. Harmless when the test has already called stop().
  stop();
  auto& state = *state_;
  const auto finish = [](relay_detail::Listener& listener) {
    // An acceptor closes its listening descriptor when its loop ends, so it is closed here only
    // where no thread was started. Closing it in both cases could hit a number that is in use
    // again.
    if (listener.acceptor.joinable()) {
      listener.acceptor.join();
    } else if (listener.fd >= 0) {
      ::close(listener.fd);
    }
  };
  finish(state.http);
  finish(state.ws);
  for (auto& [leaf, listener] : state.wss) finish(listener);
  // Workers may start workers of their own only while the acceptors run; they are all known now.
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard guard(state.lock);
      // Taken out under the lock but joined without it: a worker may need the lock to finish, for
      // instance to forget its descriptor, and a join made under it would then deadlock.
      workers.swap(state.workers);
    }
    if (workers.empty()) break;
    for (auto& worker : workers) worker.join();
  }
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(state.folder, ignored);
}

// True when the certificates were made and the plain HTTP, plain socket and four TLS listeners
// opened. ca_file is set only after the certificates succeed, so its being empty stands for their
// failure. Check this before using a port.
bool TestRelay::ready() const {
  const auto& state = *state_;
  if (state.ca_file.empty() || state.http.fd < 0 || state.ws.fd < 0 || state.wss.size() != 4) return false;
  for (const auto& [leaf, listener] : state.wss) {
    if (listener.fd < 0) return false;
  }
  return true;
}

std::uint16_t TestRelay::http_port() const { return state_->http.port; }
std::uint16_t TestRelay::ws_port() const { return state_->ws.port; }
std::uint16_t TestRelay::wss_port(RelayLeaf leaf) const {
  const auto at = state_->wss.find(leaf);
  // Port 0 means there is no listener for that leaf, as after a constructor that gave up early.
  return at == state_->wss.end() ? 0 : at->second.port;
}

std::string TestRelay::endpoint() const { return "http://127.0.0.1:" + std::to_string(http_port()) + "/"; }
std::string TestRelay::ws_url() const { return "ws://127.0.0.1:" + std::to_string(ws_port()) + "/ws"; }
// Uses a host name where the two addresses above use a number: a TLS client checks the certificate
// against the host it was asked to reach.
std::string TestRelay::wss_url(RelayLeaf leaf) const {
  return "wss://localhost:" + std::to_string(wss_port(leaf)) + "/ws";
}
const std::string& TestRelay::token() const { return state_->options.token; }
const std::filesystem::path& TestRelay::ca_file() const { return state_->ca_file; }
// In NAME=value form, ready for a child's environment. OpenSSL reads its default trusted
// certificates from the file this variable names.
std::string TestRelay::ssl_cert_file_env() const { return "SSL_CERT_FILE=" + state_->ca_file.string(); }

// Scripts queue up per route in the order they were added; a second call for a route does not
// replace the first.
void TestRelay::script(RelayRoute route, RelayReply reply, int times) {
  std::lock_guard guard(state_->lock);
  state_->scripts[route].push_back(relay_detail::Script{std::move(reply), times});
}

void TestRelay::clear_scripts() {
  std::lock_guard guard(state_->lock);
  state_->scripts.clear();
}

std::int64_t TestRelay::now() const {
  std::lock_guard guard(state_->lock);
  return state_->now_locked();
}

// Shifts add up, and a negative one goes back: 30 and then -10 leave the relay 20 seconds ahead.
// They also move a held clock.
void TestRelay::shift_clock(std::chrono::seconds by) {
  std::lock_guard guard(state_->lock);
  state_->clock_offset += by.count();
}

void TestRelay::hold_clock() {
  std::lock_guard guard(state_->lock);
  if (state_->clock_held) return;
  // now_locked already includes the offset, which is therefore taken off again. With system time
  // 1000 and offset 60 the relay reads 1060, holds 1000, and goes on reading 1060; without the
  // subtraction it would jump to 1120. A second call changes nothing.
  state_->clock_held = state_->now_locked() - state_->clock_offset;
}

std::vector<RelayDevice> TestRelay::devices() const {
  std::lock_guard guard(state_->lock);
  std::vector<RelayDevice> out;
  for (const auto& [id, device] : state_->devices) out.push_back(device);
  return out;
}

std::optional<RelayDevice> TestRelay::device(std::string_view id) const {
  std::lock_guard guard(state_->lock);
  const auto at = state_->devices.find(std::string(id));
  if (at == state_->devices.end()) return std::nullopt;
  return at->second;
}

// Adds the device, or replaces the whole record kept under the same id.
void TestRelay::put_device(RelayDevice device) {
  std::lock_guard guard(state_->lock);
  const std::string id = device.id;
  state_->devices[id] = std::move(device);
}

// `change` runs with the lock held, so the server threads see the edit whole or not at all. It
// must not call methods of this relay, which take the same lock. It should leave the id alone,
// since the record stays under its old key. False means there is no such device.
bool TestRelay::update_device(std::string_view id, const std::function<void(RelayDevice&)>& change) {
  std::lock_guard guard(state_->lock);
  const auto at = state_->devices.find(std::string(id));
  if (at == state_->devices.end()) return false;
  change(at->second);
  return true;
}

void TestRelay::forget_device(std::string_view id) {
  std::lock_guard guard(state_->lock);
  state_->devices.erase(std::string(id));
}

std::vector<std::uint64_t> TestRelay::sockets() const {
  std::lock_guard guard(state_->lock);
  return state_->accepted;
}

// Walks the accepted ids from the newest back and returns the first that is still open, so after a
// reconnect it gives the new socket. Ids without a kept socket are passed over.
std::optional<std::uint64_t> TestRelay::open_socket() const {
  std::lock_guard guard(state_->lock);
  for (auto at = state_->accepted.rbegin(); at != state_->accepted.rend(); ++at) {
    const auto found = state_->sockets.find(*at);
    if (found != state_->sockets.end() && relay_detail::socket_open(*found->second)) return *at;
  }
  return std::nullopt;
}

// `known` is how many sockets the test had seen before it caused a new one. With 2 known this
// waits for a third and returns accepted[2], the first new one even if more have followed. If it
// is already there, it returns at once.
std::optional<std::uint64_t> TestRelay::wait_socket(std::size_t known, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  if (!state_->changed.wait_for(guard, timeout, [&] { return state_->accepted.size() > known; })) return std::nullopt;
  return state_->accepted[known];
}

bool TestRelay::wait_closed(std::uint64_t socket, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] {
    // Looks through the log, so a close that came before the call counts too. After clear_log() an
    // earlier close can no longer be found and the wait runs to its time-out.
    for (const auto& entry : state_->log) {
      if (entry.frame && entry.frame->socket == socket && entry.frame->kind == RelayFrame::Kind::closed) return true;
    }
    return false;
  });
}

namespace {

// Returns a shared owner, so the socket stays alive after the lock is released. The callers then
// act on it without holding the State's lock.
std::shared_ptr<relay_detail::Socket> find_socket(State& state, std::uint64_t id) {
  std::lock_guard guard(state.lock);
  const auto at = state.sockets.find(id);
  return at == state.sockets.end() ? nullptr : at->second;
}

}  // namespace

// False for an unknown or closed socket. True says that the text was handed to socket_send, not
// that the peer has received it.
bool TestRelay::send_text(std::uint64_t socket, std::string text) {
  const auto found = find_socket(*state_, socket);
  if (!found || !relay_detail::socket_open(*found)) return false;
  relay_detail::socket_send(*found, std::move(text));
  return true;
}

bool TestRelay::send(std::uint64_t socket, const json::Value& frame) {
  return send_text(socket, json::to_string(frame));
}

// The version may be any JSON value, such as a number, a string or null, and goes into the frame
// unchecked.
bool TestRelay::send_ready(std::uint64_t socket, json::Value version, json::Array features, std::int64_t generation) {
  json::Object frame;
  frame["type"] = "ready";
  frame["version"] = std::move(version);
  frame["features"] = std::move(features);
  frame["generation"] = generation;
  return send(socket, frame);
}

bool TestRelay::send_synced(std::uint64_t socket, std::int64_t after) {
  json::Object frame;
  frame["type"] = "synced";
  frame["after"] = after;
  return send(socket, frame);
}

bool TestRelay::send_controllers_joined(std::uint64_t socket, json::Array items) {
  json::Object frame;
  frame["type"] = "controllers_joined";
  frame["items"] = std::move(items);
  return send(socket, frame);
}

bool TestRelay::send_commands(std::uint64_t socket, json::Array items) {
  json::Object frame;
  frame["type"] = "commands";
  frame["items"] = std::move(items);
  return send(socket, frame);
}

// A frame switches the ready message on and sets its content; none switches it off, whatever
// auto_ready said at the start.
void TestRelay::set_ready_frame(std::optional<json::Value> frame) {
  std::lock_guard guard(state_->lock);
  state_->send_ready = frame.has_value();
  state_->ready_frame = std::move(frame);
}

void TestRelay::set_auto_synced(bool on) {
  std::lock_guard guard(state_->lock);
  state_->options.auto_synced = on;
}

// An unknown id is ignored without a sign, here and in the three methods that follow.
void TestRelay::drop(std::uint64_t socket) {
  if (const auto found = find_socket(*state_, socket)) relay_detail::socket_drop(*found);
}

void TestRelay::close(std::uint64_t socket) {
  if (const auto found = find_socket(*state_, socket)) relay_detail::socket_close(*found);
}

void TestRelay::stall(std::uint64_t socket) {
  if (const auto found = find_socket(*state_, socket)) relay_detail::socket_stall(*found);
}

void TestRelay::send_garbage(std::uint64_t socket) {
  if (const auto found = find_socket(*state_, socket)) relay_detail::socket_garbage(*found);
}

void TestRelay::send_oversize(std::uint64_t socket) {
  // A JSON string, so only its size is wrong.
  std::string text(relay_detail::kBodyLimit, 'x');
  // The quotes overwrite the first and last character, so the text stays at exactly kBodyLimit
  // bytes.
  text.front() = '"';
  text.back() = '"';
  send_text(socket, std::move(text));
}

void TestRelay::put_overview(json::Value overview) {
  std::lock_guard guard(state_->lock);
  state_->overview = std::move(overview);
}

void TestRelay::put_capabilities(std::string host_id, json::Value capabilities) {
  std::lock_guard guard(state_->lock);
  state_->capabilities[std::move(host_id)] = std::move(capabilities);
}

void TestRelay::put_conversations(std::string host_id, json::Value page) {
  std::lock_guard guard(state_->lock);
  state_->conversation_pages[std::move(host_id)] = std::move(page);
}

void TestRelay::put_conversation(std::string host_id, std::string conversation_id, json::Value snapshot) {
  std::lock_guard guard(state_->lock);
  // Keyed by host and conversation together, so the same conversation id under two hosts names two
  // snapshots. Receipts are keyed in the same way by host and command.
  state_->snapshots[{std::move(host_id), std::move(conversation_id)}] = std::move(snapshot);
}

void TestRelay::put_receipt(std::string host_id, std::string command_id, json::Value receipt) {
  std::lock_guard guard(state_->lock);
  state_->receipts[{std::move(host_id), std::move(command_id)}] = std::move(receipt);
}

// Passing none removes a list set earlier, which is not the same as setting an empty one.
void TestRelay::set_device_features(std::optional<json::Array> features) {
  std::lock_guard guard(state_->lock);
  state_->device_features = std::move(features);
}

void TestRelay::put_resource(RelayResource resource) {
  std::lock_guard guard(state_->lock);
  std::string id = resource.id;
  state_->resources[std::move(id)] = std::move(resource);
}

void TestRelay::put_attachment(RelayAttachment attachment) {
  std::lock_guard guard(state_->lock);
  for (auto& kept : state_->attachments) {
    // A known id is replaced where it stands, so attachments() keeps the order in which the ids
    // first came.
    if (kept.id != attachment.id) continue;
    kept = std::move(attachment);
    return;
  }
  state_->attachments.push_back(std::move(attachment));
}

void TestRelay::set_pending_resources(json::Array items) {
  std::lock_guard guard(state_->lock);
  state_->pending_resources = std::move(items);
}

json::Array TestRelay::pending_resources() const {
  std::lock_guard guard(state_->lock);
  return state_->pending_resources;
}

std::vector<RelayAttachment> TestRelay::attachments() const {
  std::lock_guard guard(state_->lock);
  return state_->attachments;
}

std::vector<json::Value> TestRelay::commands() const {
  std::lock_guard guard(state_->lock);
  return state_->commands;
}

std::vector<std::string> TestRelay::controller_changes() const {
  std::lock_guard guard(state_->lock);
  return state_->controller_changes;
}

std::vector<RelayWatch> TestRelay::watches() const {
  std::lock_guard guard(state_->lock);
  return state_->watches;
}

// Counts as wait_socket does: `known` is the number of watches already seen, and the result is the
// first one after them.
std::optional<RelayWatch> TestRelay::wait_watch(std::size_t known, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  if (!state_->changed.wait_for(guard, timeout, [&] { return state_->watches.size() > known; })) return std::nullopt;
  return state_->watches[known];
}

// A copy, so the test can go through it while the workers keep appending.
std::vector<RelayLogEntry> TestRelay::log() const {
  std::lock_guard guard(state_->lock);
  return state_->log;
}

std::vector<RelayRequest> TestRelay::requests() const {
  std::lock_guard guard(state_->lock);
  std::vector<RelayRequest> out;
  for (const auto& entry : state_->log) {
    if (entry.request) out.push_back(*entry.request);
  }
  return out;
}

std::vector<RelayRequest> TestRelay::requests(RelayRoute route) const {
  std::lock_guard guard(state_->lock);
  std::vector<RelayRequest> out;
  for (const auto& entry : state_->log) {
    if (entry.request && entry.request->route == route) out.push_back(*entry.request);
  }
  return out;
}

// Counts what the log holds now, so requests from before the last clear_log() are not included.
std::size_t TestRelay::count(RelayRoute route) const { return requests(route).size(); }

std::vector<RelayFrame> TestRelay::frames(std::uint64_t socket) const {
  std::lock_guard guard(state_->lock);
  std::vector<RelayFrame> out;
  for (const auto& entry : state_->log) {
    // Socket 0 selects the frames of all sockets.
    if (entry.frame && (socket == 0 || entry.frame->socket == socket)) out.push_back(*entry.frame);
  }
  return out;
}

std::vector<json::Value> TestRelay::frames_from_runtime(std::uint64_t socket) const {
  std::vector<json::Value> out;
  for (const auto& frame : frames(socket)) {
    if (frame.kind != RelayFrame::Kind::from_runtime) continue;
    // Text that does not parse as JSON is left out here; frames() still shows it.
    if (auto parsed = json::parse(frame.text)) out.push_back(std::move(*parsed));
  }
  return out;
}

// `done` is tried at once and again after each notification, with the lock held. It must be quick,
// must not call this relay's methods, and must not keep a reference to the log, which may change
// once the lock is released.
bool TestRelay::wait_for(const std::function<bool(const std::vector<RelayLogEntry>&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return done(state_->log); });
}

// Waits for a total, not for new requests: those already in the log count. If one is there and one
// more is expected, pass 2.
bool TestRelay::wait_requests(RelayRoute route, std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<RelayLogEntry>& log) {
        std::size_t seen = 0;
        for (const auto& entry : log) seen += entry.request && entry.request->route == route ? 1 : 0;
        return seen >= count;
      },
      timeout);
}

void TestRelay::clear_log() {
  std::lock_guard guard(state_->lock);
  // next_index is left as it is, so indices go on rising, and an entry logged after the clearing
  // cannot be mistaken for an earlier one.
  state_->log.clear();
  state_->refusals.clear();
}

std::vector<std::string> TestRelay::refusals() const {
  std::lock_guard guard(state_->lock);
  return state_->refusals;
}

void TestRelay::stop() {
  auto& state = *state_;
  // The exchange lets one caller through; a later call, such as the destructor's, returns at once.
  if (state.stopping.exchange(true)) return;
  for (auto* listener : {&state.http, &state.ws}) {
    // Shut down and not closed: this wakes the acceptor blocked on the socket, while the
    // descriptor stays its own to close.
    if (listener->fd >= 0) ::shutdown(listener->fd, SHUT_RDWR);
  }
  for (auto& [leaf, listener] : state.wss) {
    if (listener.fd >= 0) ::shutdown(listener.fd, SHUT_RDWR);
  }
  std::vector<std::shared_ptr<relay_detail::Socket>> sockets;
  {
    // The flag was set before this lock is taken, which is the order remember() relies on.
    std::lock_guard guard(state.lock);
    for (const int fd : state.connections) ::shutdown(fd, SHUT_RDWR);
    for (const auto& [id, socket] : state.sockets) sockets.push_back(socket);
    state.changed.notify_all();
  }
  // Done on copied owners after unlocking, so dropping a socket cannot wait for a lock this thread
  // already holds.
  for (const auto& socket : sockets) relay_detail::socket_drop(*socket);
}

}  // namespace kovra::testing
