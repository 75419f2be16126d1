// The loopback provider: Beast parses each request, the reply is written by hand so that a test
// can cut or stall it at any byte.

#include "support/fake_provider.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "kovra/base/ascii.hpp"

namespace kovra::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// send may take just part of the bytes, so the rest is retried until none is left. MSG_NOSIGNAL
// turns a write to a closed peer into a false return; otherwise SIGPIPE would by default end the
// test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One HTTP chunk: the size in hex, then the bytes. Eleven bytes give "b", CRLF, the data, CRLF.
// Empty input gives the same bytes as the terminating chunk, so an empty step ends a streamed
// body.
std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string out(size);
  out.append(bytes);
  out.append("\r\n");
  return out;
}

}  // namespace

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  // The length has to be read before body is moved into the step below. This header also makes
  // answer() send a complete reply unchunked.
  reply.headers = {{"Content-Type", std::move(content_type)}, {"Content-Length", std::to_string(body.size())}};
  reply.body.push_back(Step{std::chrono::milliseconds(0), std::move(body)});
  return reply;
}

// No Content-Length is set, so answer() sends these chunked, one server-sent event per chunk.
FakeReply FakeReply::events(const std::vector<std::string>& data) {
  FakeReply reply;
  for (const auto& d : data) reply.body.push_back(Step{std::chrono::milliseconds(0), "data: " + d + "\n\n"});
  return reply;
}

// Both arguments are spliced in as they are, so they must already be valid inside a JSON string: a
// quote in text needs its backslash.
std::vector<std::string> completed_answer(const std::string& response_id, const std::string& text) {
  return {
      R"({"type":"response.created","response":{"id":")" + response_id + R"(","status":"in_progress","output":[]}})",
      R"({"type":"response.completed","response":{"id":")" + response_id +
          R"(","status":"completed","output":[{"type":"message","id":"m","role":"assistant",)"
          R"("content":[{"type":"output_text","text":")" +
          text + R"(","annotations":[]}]}],"usage":{"input_tokens":5,"output_tokens":2}}})"};
}

FakeProvider::FakeProvider(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake provider: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the kernel picked one at bind, so the real number is read back for base_url().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProvider::~FakeProvider() {
  {
    // Setting the flag and shutting the sockets under one lock leaves no gap: accept_loop() checks
    // the flag under the same lock before it registers a connection. The shutdowns wake threads
    // blocked in a read or recv; the notify wakes those in a pause or a held step.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor appends to threads_, so it has to end before that list is walked.
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : threads_) t.join();
}

std::string FakeProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeProvider::push(FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeProvider::push(std::function<FakeReply(const RecordedRequest&)> make) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(make));
}

void FakeProvider::otherwise(std::function<FakeReply(const RecordedRequest&)> make) {
  std::lock_guard lock(mutex_);
  otherwise_ = std::move(make);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeProvider::requests_since(std::size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= requests_.size()) return {};
  return {requests_.begin() + static_cast<std::ptrdiff_t>(first), requests_.end()};
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeProvider::forget_bodies() {
  std::lock_guard lock(mutex_);
  forget_bodies_ = true;
}

int FakeProvider::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeProvider::wait_client_closed(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // A call doesn't reset the count: after one stalled client has left, later calls return true at
  // once.
  return changed_.wait_for(lock, patience, [&] { return closed_by_client_ > 0; });
}

void FakeProvider::release() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set, so held steps reached later go out without waiting.
    released_ = true;
  }
  changed_.notify_all();
}

bool FakeProvider::wait_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || released_; });
  return !stopping_;
}

bool FakeProvider::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // A timed wait, even of zero, costs a timer's slack: a reply of many unpaused pieces would be
  // paced by it rather than by the client.
  if (d.count() <= 0) return !stopping_;
  // wait_for returns the predicate, so the result is true after a full pause and false when
  // stopping cut it short.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeProvider::accept_loop() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Replies are written in small pieces on a connection that stays open: without this, each
    // piece after the first would wait for the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++connections_;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Serves requests on one connection, kept open after every reply that ends properly, as a real
// provider does.
struct FakeProvider::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}

  int fd;
  // Declared before socket, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  // Kept for the whole connection, because a read may already take in bytes of the next request.
  boost::beast::flat_buffer buffer;
};

void FakeProvider::serve(int fd) {
  Connection connection{fd};
  boost::system::error_code ec;
  connection.socket.assign(tcp::v4(), fd, ec);
  while (!ec && answer(connection)) {
  }
  std::lock_guard lock(mutex_);
  changed_.notify_all();
  // The number leaves the list before the close, both under the lock; otherwise the destructor
  // could shut down a descriptor that has been reused for something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  connection.socket.close(ec);
}

// Reads one request and sends its reply; true when the connection may carry another request.
bool FakeProvider::answer(Connection& connection) {
  const int fd = connection.fd;
  boost::system::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(connection.socket, connection.buffer, parser, ec);
  if (ec) return false;
  std::optional<FakeReply> reply;
  {
    std::lock_guard lock(mutex_);
    const auto& req = parser.get();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) rec.headers[ascii::to_lower(field.name_string())] = std::string(field.value());
    rec.body = req.body();
    rec.received = std::chrono::steady_clock::now();
    requests_.push_back(std::move(rec));
    if (!replies_.empty()) {
      auto next = std::move(replies_.front());
      replies_.pop_front();
      if (auto* ready = std::get_if<FakeReply>(&next)) {
        reply = std::move(*ready);
      } else {
        // The callback runs with mutex_ held, so it must not call push(), requests() or other
        // methods that lock it.
        reply = std::get<1>(next)(requests_.back());
      }
    } else if (otherwise_) {
      reply = otherwise_(requests_.back());
    }
    // Done after the callback has seen the body. Swapping with an empty string gives up the
    // memory, which clear() need not do.
    if (forget_bodies_) std::string().swap(requests_.back().body);
  }
  if (!reply) reply = FakeReply::text(500, R"({"error":{"message":"no scripted reply"}})");
  if (!pause(reply->header_delay)) return false;
  const bool complete = reply->ending == FakeReply::Ending::complete;
  // A reply meant to break off is chunked whatever its headers say, so the absent last chunk shows
  // the client that the body was cut short.
  const bool streamed = !complete || std::none_of(reply->headers.begin(), reply->headers.end(), [](const auto& h) {
    return ascii::to_lower(h.first) == "content-length";
  });
  std::string head = "HTTP/1.1 " + std::to_string(reply->status) + " Scripted\r\n";
  for (const auto& [name, value] : reply->headers) head += name + ": " + value + "\r\n";
  if (streamed) head += "Transfer-Encoding: chunked\r\n";
  if (!complete) head += "Connection: close\r\n";
  head += "\r\n";
  bool alive = write_all(fd, head);
  for (const auto& step : reply->body) {
    if (!alive || !pause(step.pause)) return false;
    if (step.held && !wait_released()) return false;
    alive = write_all(fd, streamed ? chunk(step.bytes) : step.bytes);
  }
  if (!alive) return false;
  // An unchunked reply is finished by its length; a chunked one needs the zero chunk before the
  // connection can carry another request.
  if (complete) return !streamed || (pause(reply->end_pause) && write_all(fd, "0\r\n\r\n"));
  if (reply->ending == FakeReply::Ending::stall) {
    // Wait for the client to go away (or the provider to stop).
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    std::lock_guard lock(mutex_);
    // A shutdown by the destructor also ends the recv loop and isn't counted as the client
    // leaving. serve() wakes wait_client_closed() once this method has returned.
    if (!stopping_) ++closed_by_client_;
  }
  return false;
}

}  // namespace kovra::testing
