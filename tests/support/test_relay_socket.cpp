// The relay's WebSocket side. Beast serves each socket over one end of a socket pair; a pump
// thread copies bytes between the other end and the runtime's TCP connection. The pump is what
// lets a test misbehave below the WebSocket layer: stop reading both ways (a stall: pings go
// unanswered), cut the connection with no close frame, or write bytes that are no frame at all.
//
// The first message must be exactly {"ticket":"<issued>","after":0} with a ticket issued by
// POST /session, unused and at most 60 s old by the relay's clock; then the relay sends its ready
// frame and answers sync frames with synced, keeping each device's sync_sequence.
//
// A controller's watch socket carries a ticket of the role "controller" (on /ws, hello exactly
// {"ticket","after":<integer>}) or "overview" (on /overview/ws, hello exactly {"ticket","cursors":
// <object>,"selected":<array or null>,"features":["agents.v1"]}); the relay sends it nothing of
// its own, the test sends its frames.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_relay_state.hpp"

namespace kovra::testing::relay_detail {

class Socket {
 public:
  std::uint64_t id = 0;
  int tcp = -1;    // the runtime's connection
  int outer = -1;  // the pump's end of the pair
  std::atomic<bool> open{true};
  std::atomic<bool> stalled{false};
  std::atomic<bool> dropped{false};
  std::string device;  // under the state's lock, once the hello passed
  std::string target;  // the upgrade's target, set before the hello is read

  std::mutex lock;  // guards the three below
  std::string inject;
  // Carry a command onto the socket's own thread; empty while no session runs.
  std::function<void(std::string)> send;
  std::function<void()> close;
};

namespace socket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using local = asio::local::stream_protocol;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side ends, the socket is dropped or the relay stops.
void pump(const State& state, Socket& socket) {
  char block[1 << 16];
  while (!state.stopping.load() && !socket.dropped.load()) {
    {
      std::lock_guard guard(socket.lock);
      if (!socket.inject.empty()) {
        write_all(socket.tcp, socket.inject);
        socket.inject.clear();
      }
    }
    const bool reading = !socket.stalled.load();
    pollfd watch[2] = {{socket.tcp, static_cast<short>(reading ? POLLIN : 0), 0},
                       {socket.outer, static_cast<short>(reading ? POLLIN : 0), 0}};
    if (::poll(watch, 2, 20) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (((watch[0].revents | watch[1].revents) & (POLLERR | POLLNVAL)) != 0) break;
    // A stall that began while the poll waited holds back what the poll found.
    if (!reading || socket.stalled.load()) continue;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if ((watch[side].revents & (POLLIN | POLLHUP)) == 0) continue;
      const int from = side == 0 ? socket.tcp : socket.outer;
      const int to = side == 0 ? socket.outer : socket.tcp;
      const ssize_t n = ::recv(from, block, sizeof block, 0);
      ended = n <= 0 || !write_all(to, std::string_view(block, static_cast<std::size_t>(n)));
    }
    if (ended) break;
  }
  ::shutdown(socket.tcp, SHUT_RDWR);
  ::shutdown(socket.outer, SHUT_RDWR);
}

void log_frame(State& state, const Socket& socket, RelayFrame::Kind kind, std::string text) {
  std::lock_guard guard(state.lock);
  RelayLogEntry entry;
  entry.frame = RelayFrame{kind, socket.id, std::move(text)};
  state.append_locked(std::move(entry));
}

json::Value default_ready(std::uint64_t socket) {
  json::Object frame;
  frame["type"] = "ready";
  frame["version"] = 1;
  frame["features"] = json::Array{};
  frame["generation"] = static_cast<std::int64_t>(socket);
  return frame;
}

template <class Ws>
class Session : public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<State> state, Socket& socket, Args&&... args)
      : state_(std::move(state)), socket_(socket), ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  void start() { read(); }

  void send(std::string text) {
    note_sent(text);
    queue_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void close() {
    closing_ = true;
    if (!writing_) write_next();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code failed, std::size_t) {
      self->on_read(failed);
    });
  }

  void on_read(beast::error_code failed) {
    if (failed) return;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // Whether a sync is confirmed is decided as the frame is logged: a test that sees the frame
    // and then switches auto_synced must not change what happens to it.
    bool auto_synced = false;
    {
      std::lock_guard guard(state_->lock);
      RelayLogEntry entry;
      entry.frame = RelayFrame{RelayFrame::Kind::from_runtime, socket_.id, text};
      state_->append_locked(std::move(entry));
      auto_synced = state_->options.auto_synced;
    }
    if (!hello_done_) {
      if (!accept_hello(text)) {
        close();
        return;
      }
    } else {
      handle(text, auto_synced);
    }
    read();
  }

  bool accept_hello(const std::string& text) {
    std::lock_guard guard(state_->lock);
    std::string ticket;
    auto read = json::parse(text);
    const json::Value parsed = read ? std::move(*read) : json::Value(nullptr);
    if (parsed.is_object()) {
      if (const auto* member = parsed.as_object().if_contains("ticket"); member != nullptr && member->is_string()) {
        ticket = std::string(member->as_string());
      }
    }
    const auto issued = state_->tickets.find(ticket);
    const std::string role = issued != state_->tickets.end() ? issued->second.role : "host";
    std::string refusal;
    if (role == "controller" || role == "overview") {
      refusal = watch_hello_refusal(role, ticket, text, parsed);
    } else if (text != R"({"ticket":")" + ticket + R"(","after":0})") {
      refusal = "hello is not exactly {\"ticket\":…,\"after\":0}";
    } else if (socket_.target != "/ws") {
      refusal = "host hello on " + socket_.target;
    }
    if (refusal.empty()) refusal = ticket_refusal_locked(issued);
    if (issued != state_->tickets.end()) issued->second.used = true;
    if (!refusal.empty()) {
      state_->refuse_locked("socket " + std::to_string(socket_.id) + ": " + refusal);
      return false;
    }
    hello_done_ = true;
    if (role == "controller" || role == "overview") {
      state_->watches.push_back(RelayWatch{socket_.id, role, socket_.target, text});
      state_->changed.notify_all();
      return true;
    }
    socket_.device = issued->second.device;
    if (const auto device = state_->devices.find(socket_.device); device != state_->devices.end()) {
      device->second.online = true;
    }
    state_->accepted.push_back(socket_.id);
    state_->changed.notify_all();
    if (state_->send_ready) {
      const json::Value frame = state_->ready_frame ? *state_->ready_frame : default_ready(socket_.id);
      asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = json::to_string(frame)] {
        self->send(text);
      });
    }
    return true;
  }

  std::string ticket_refusal_locked(std::map<std::string, Ticket>::const_iterator issued) const {
    if (issued == state_->tickets.end()) return "hello names a ticket never issued";
    if (issued->second.used) return "hello reuses a ticket";
    if (state_->now_locked() - issued->second.issued > kTicketLife) return "hello ticket older than 60 s";
    return "";
  }

  // Why a controller's watch hello is refused; empty when it is exact.
  std::string watch_hello_refusal(const std::string& role, const std::string& ticket, const std::string& text,
                                  const json::Value& parsed) const {
    const std::string want_target = role == "overview" ? "/overview/ws" : "/ws";
    if (socket_.target != want_target) return role + " hello on " + socket_.target;
    const auto* hello = parsed.is_object() ? &parsed.as_object() : nullptr;
    if (role == "controller") {
      const auto* after = hello != nullptr ? hello->if_contains("after") : nullptr;
      if (hello == nullptr || hello->size() != 2 || after == nullptr || !after->is_int64()) {
        return "controller hello is not {\"ticket\",\"after\":<integer>}";
      }
      json::Object exact;
      exact["ticket"] = ticket;
      exact["after"] = after->as_int64();
      return json::to_string(exact) == text ? "" : "controller hello is not exactly {\"ticket\",\"after\"}";
    }
    const auto* cursors = hello != nullptr ? hello->if_contains("cursors") : nullptr;
    const auto* selected = hello != nullptr ? hello->if_contains("selected") : nullptr;
    if (hello == nullptr || hello->size() != 4 || cursors == nullptr || !cursors->is_object() || selected == nullptr ||
        !(selected->is_null() || selected->is_array())) {
      return "overview hello is not {\"ticket\",\"cursors\",\"selected\",\"features\"}";
    }
    json::Object exact;
    exact["ticket"] = ticket;
    exact["cursors"] = *cursors;
    exact["selected"] = *selected;
    exact["features"] = json::Array{json::Value("agents.v1")};
    return json::to_string(exact) == text
               ? ""
               : "overview hello is not exactly {\"ticket\",\"cursors\",\"selected\",\"features\"}";
  }

  // Sync frames: every sequence is kept, and with auto_synced the greatest one is confirmed.
  void handle(const std::string& text, bool auto_synced) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const auto& frame = parsed->as_object();
    const auto* type = frame.if_contains("type");
    if (type == nullptr || *type != "sync") return;
    const auto* events = frame.if_contains("events");
    if (events == nullptr || !events->is_array()) return;
    std::optional<std::int64_t> greatest;
    bool confirm = false;
    {
      std::lock_guard guard(state_->lock);
      auto device = state_->devices.find(socket_.device);
      for (const auto& event : events->as_array()) {
        const auto* sequence = event.is_object() ? event.as_object().if_contains("sequence") : nullptr;
        if (sequence == nullptr || !sequence->is_int64()) continue;
        greatest = std::max(greatest.value_or(sequence->as_int64()), sequence->as_int64());
        if (device != state_->devices.end()) device->second.synced_sequences.push_back(sequence->as_int64());
      }
      confirm = auto_synced && greatest.has_value();
      state_->changed.notify_all();
    }
    if (!confirm) return;
    json::Object synced;
    synced["type"] = "synced";
    synced["after"] = *greatest;
    send(json::to_string(synced));
  }

  // What the relay sends is logged in the order sent; a synced frame moves the device's record.
  void note_sent(const std::string& text) {
    log_frame(*state_, socket_, RelayFrame::Kind::to_runtime, text);
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return;
    const auto* type = parsed->as_object().if_contains("type");
    const auto* after = parsed->as_object().if_contains("after");
    if (type == nullptr || *type != "synced" || after == nullptr || !after->is_int64()) return;
    std::lock_guard guard(state_->lock);
    if (auto device = state_->devices.find(socket_.device); device != state_->devices.end()) {
      device->second.sync_sequence = after->as_int64();
    }
  }

  void write_next() {
    if (queue_.empty()) {
      if (closing_ && !closed_) {
        closed_ = true;
        writing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code) { self->writing_ = false; });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code failed, std::size_t) {
                      self->queue_.pop_front();
                      self->writing_ = false;
                      if (failed) {
                        self->queue_.clear();
                        return;
                      }
                      self->write_next();
                    });
  }

  std::shared_ptr<State> state_;
  Socket& socket_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool hello_done_ = false;
};

// The upgrade request must be for /ws.
template <class Ws>
bool accept_upgrade(State& state, Socket& socket, Ws& ws) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> upgrade;
  beast::error_code failed;
  beast::http::read(ws.next_layer(), buffer, upgrade, failed);
  if (failed) return false;
  socket.target = std::string(upgrade.target());
  if (upgrade.target() != "/ws" && upgrade.target() != "/overview/ws") {
    std::lock_guard guard(state.lock);
    state.refuse_locked("socket " + std::to_string(socket.id) + ": upgrade for " + std::string(upgrade.target()));
    return false;
  }
  ws.read_message_max(kBodyLimit + 1024);
  ws.accept(upgrade, failed);
  return !failed;
}

template <class Ws, class... Args>
void run_session(const std::shared_ptr<State>& state, Socket& socket, asio::io_context& io,
                 const std::function<bool(Ws&)>& prepare, Args&&... args) {
  auto session = std::make_shared<Session<Ws>>(state, socket, std::forward<Args>(args)...);
  if (!prepare(session->ws()) || !accept_upgrade(*state, socket, session->ws())) return;
  log_frame(*state, socket, RelayFrame::Kind::opened, "");
  const std::weak_ptr<Session<Ws>> weak = session;
  {
    // The commands of TestRelay reach the session on its own thread; handlers hold only a weak
    // handle, so one posted after the session ended is dropped with the io context.
    std::lock_guard guard(socket.lock);
    socket.send = [&io, weak](std::string text) {
      asio::post(io, [weak, text = std::move(text)]() mutable {
        if (auto live = weak.lock()) live->send(std::move(text));
      });
    };
    socket.close = [&io, weak] {
      asio::post(io, [weak] {
        if (auto live = weak.lock()) live->close();
      });
    };
  }
  session->start();
  io.run();
  std::lock_guard guard(socket.lock);
  socket.send = nullptr;
  socket.close = nullptr;
}

void finish(State& state, Socket& socket) {
  socket.open.store(false);
  socket.dropped.store(true);
  std::lock_guard guard(state.lock);
  if (const auto device = state.devices.find(socket.device); device != state.devices.end()) {
    device->second.online = false;
  }
  RelayLogEntry entry;
  entry.frame = RelayFrame{RelayFrame::Kind::closed, socket.id, ""};
  state.append_locked(std::move(entry));
}

}  // namespace socket_detail

void serve_socket(const std::shared_ptr<State>& state, int fd, std::optional<RelayLeaf> leaf) {
  using namespace socket_detail;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state->forget(fd);
    ::close(fd);
    return;
  }
  auto socket = std::make_shared<Socket>();
  socket->tcp = fd;
  socket->outer = pair[0];
  {
    std::lock_guard guard(state->lock);
    socket->id = ++state->next_socket;
    state->sockets[socket->id] = socket;
  }
  std::thread pumping([state, socket] { pump(*state, *socket); });
  {
    asio::io_context io;
    local::socket inner(io);
    beast::error_code failed;
    inner.assign(local(), pair[1], failed);
    if (!leaf) {
      using Ws = websocket::stream<local::socket>;
      run_session<Ws>(state, *socket, io, [](Ws&) { return true; }, std::move(inner));
    } else {
      ssl::context context(ssl::context::tls_server);
      const Leaf& chosen = state->certificates.leaves.at(*leaf);
      context.use_certificate_chain(asio::buffer(chosen.certificate), failed);
      context.use_private_key(asio::buffer(chosen.key), ssl::context::pem, failed);
      using Ws = websocket::stream<ssl::stream<local::socket>>;
      const auto handshake = [&](Ws& ws) {
        beast::error_code refused;
        ws.next_layer().handshake(ssl::stream_base::server, refused);
        if (refused) {
          std::lock_guard guard(state->lock);
          state->refuse_locked("socket " + std::to_string(socket->id) + ": TLS handshake failed: " + refused.message());
        }
        return !refused;
      };
      run_session<Ws>(state, *socket, io, handshake, std::move(inner), context);
    }
  }
  socket->dropped.store(true);
  pumping.join();
  finish(*state, *socket);
  state->forget(fd);
  ::close(fd);
  ::close(pair[0]);
}

void socket_send(Socket& socket, std::string text) {
  std::lock_guard guard(socket.lock);
  if (socket.send) socket.send(std::move(text));
}

void socket_close(Socket& socket) {
  std::lock_guard guard(socket.lock);
  if (socket.close) socket.close();
}

void socket_drop(Socket& socket) { socket.dropped.store(true); }

void socket_stall(Socket& socket) { socket.stalled.store(true); }

void socket_garbage(Socket& socket) {
  // Whole two-byte headers with every reserved bit set and a reserved opcode: no WebSocket frame,
  // and nothing a reader could wait on for more bytes.
  std::lock_guard guard(socket.lock);
  socket.inject += std::string("\xff\x00\xff\x00", 4);
}

bool socket_open(const Socket& socket) { return socket.open.load() && !socket.dropped.load(); }

}  // namespace kovra::testing::relay_detail
