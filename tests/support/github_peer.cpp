// The loopback GitHub: Beast over Asio SSL, one thread per connection.

#include "support/github_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>

namespace kovra::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// The default constructor's names: they go into the certificate and into connect_to(), so a client
// can keep checking the real host name while it talks to loopback.
const std::vector<std::string> kGithubHosts = {"api.github.com",
                                  "github.com",
                                  "codeload.github.com",
                                  "objects.githubusercontent.com",
                                  "release-assets.githubusercontent.com",
                                  "github-releases.githubusercontent.com"};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A CA, and a server certificate it signs whose names are the hosts.
bool make_certificates(const std::filesystem::path& base, const std::vector<std::string>& hosts) {
  // Two hosts give `DNS:api.github.com,DNS:github.com`.
  std::string names;
  for (const auto& host : hosts) names += std::string(names.empty() ? "" : ",") + "DNS:" + host;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(base / "server.ext") << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
  const auto at = [&](const char* name) { return quoted(base / name); };
  // The order matters: the CA comes first, then the server's key and signing request, then the
  // certificate the CA signs from that request. A failed step skips the rest. With -nodes the keys
  // have no passphrase, so serve() can load them unattended.
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kovra-test-ca -keyout " + at("ca.key") +
             " -out " + at("ca.pem") + " >/dev/null 2>&1") &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=api.github.com -keyout " + at("server.key") + " -out " +
             at("server.csr") + " >/dev/null 2>&1") &&
         run("openssl x509 -req -in " + at("server.csr") + " -CA " + at("ca.pem") + " -CAkey " + at("ca.key") +
             " -CAcreateserial -days 2 -extfile " + at("server.ext") + " -out " + at("server.pem") +
             " >/dev/null 2>&1");
}

// One chunk: the size in hexadecimal, CRLF, the bytes, CRLF. 26 bytes are announced as `1a`.
std::string chunk_of(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size) + std::string(bytes) + "\r\n";
}

// Other codes get a filler word, so 500 is sent as `500 Status`.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

}  // namespace

GithubRoute GithubRoute::json(std::string body, int status) {
  GithubRoute route;
  route.status = status;
  route.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  route.body = std::move(body);
  return route;
}

// serve() turns `redirect` into the Location header; the body stays empty and is sent with length
// 0.
GithubRoute GithubRoute::moved(std::string url) {
  GithubRoute route;
  route.status = 302;
  route.redirect = std::move(url);
  return route;
}

GithubPeer::GithubPeer() : GithubPeer(kGithubHosts) {}

// When the certificates or the socket cannot be made, port_ stays 0, ready() answers false and no
// thread is started.
GithubPeer::GithubPeer(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
  std::random_device random;
  base_ = std::filesystem::temp_directory_path() / ("kovra-github-peer-" + std::to_string(random()));
  std::filesystem::create_directories(base_);
  if (!make_certificates(base_, hosts_)) return;
  ca_ = base_ / "ca.pem";
  cert_ = base_ / "server.pem";
  key_ = base_ / "server.key";
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is 0, so the kernel picks a free one; getsockname then writes it back
  // into `address`.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the threads it leads to read the listener and the certificate paths
  // without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, since it is what adds workers. The workers are then joined without
// lock_, which they take to log requests and to leave connections_; holding it here would
// deadlock.
GithubPeer::~GithubPeer() {
  stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  std::error_code ignored;
  std::filesystem::remove_all(base_, ignored);
}

void GithubPeer::stop() {
  // Only the first call acts, so the destructor may follow a test's own stop(). The flag is set
  // before the sockets are cut, so a thread woken by the cut finds it set.
  if (stopping_.exchange(true)) return;
  // Shutting down wakes a blocked accept4 while the descriptor stays valid; accept_loop() closes
  // it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  std::lock_guard guard(lock_);
  // The same goes for connections: pending reads and writes fail, and each worker closes its own
  // socket.
  for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

void GithubPeer::route(std::string path, GithubRoute route, std::string host) {
  std::lock_guard guard(lock_);
  // A second call with the same host and path replaces the route. A request already matched keeps
  // its copy of the old one.
  routes_[{std::move(host), std::move(path)}] = std::move(route);
}

// Handlers run on connection threads without lock_, so they may call the peer's other methods. Two
// connections can run one at the same time, so state it shares needs its own lock.
void GithubPeer::handle(std::string path, GithubHandler handler, std::string host) {
  std::lock_guard guard(lock_);
  handlers_[{std::move(host), std::move(path)}] = std::move(handler);
}

std::vector<GithubRequest> GithubPeer::requests() const {
  std::lock_guard guard(lock_);
  return log_;
}

// Compares the whole target, query included, on whatever host: counting `/a` leaves out
// `/a?page=2`.
std::size_t GithubPeer::count(std::string_view path) const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (const auto& request : log_) n += request.path == path ? 1 : 0;
  return n;
}

void GithubPeer::clear_log() {
  std::lock_guard guard(lock_);
  log_.clear();
}

std::string GithubPeer::connect_to(const std::vector<std::string>& extra) const {
  std::string out;
  auto add = [&](std::string_view host) {
    out += (out.empty() ? "" : ",") + std::string(host) + ":443:127.0.0.1:" + std::to_string(port_);
  };
  for (const auto& host : hosts_) add(host);
  for (const auto& host : extra) add(host);
  return out;
}

std::vector<std::string> GithubPeer::environment(const std::vector<std::string>& extra) const {
  return {"KOVRA_TEST_CONNECT_TO=" + connect_to(extra), "KOVRA_TEST_CA_FILE=" + ca_.string()};
}

void GithubPeer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // stop() makes accept4 fail, so the flag is checked before the error. An interrupted call is
      // tried again; other errors end the loop.
      if (stopping_.load()) break;
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // The descriptor is listed before its thread starts, so the thread always finds an entry to
    // erase. Threads that finish stay in workers_ until the destructor joins them.
    std::lock_guard guard(lock_);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
  ::close(listener_);
}

// Answers requests on one connection, one after another, until the client leaves, an error occurs
// or the peer stops. All calls block, so the io_context is never run.
void GithubPeer::serve(int fd) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_server);
  boost::system::error_code failed;
  context.use_certificate_chain_file(cert_.string(), failed);
  context.use_private_key_file(key_.string(), ssl::context::pem, failed);
  ssl::stream<tcp::socket> stream(io, context);
  // From here the stream owns the descriptor and closes it when this method returns.
  stream.next_layer().assign(tcp::v4(), fd, failed);
  // A head and a body written apart would otherwise wait out the client's delayed acknowledgement.
  stream.next_layer().set_option(tcp::no_delay(true), failed);
  // Leaves the list before the socket closes the descriptor, whose number may then be reused.
  struct Forget {
    GithubPeer& peer;
    int fd;
    ~Forget() {
      std::lock_guard guard(peer.lock_);
      std::erase(peer.connections_, fd);
    }
  } forget{*this, fd};
  // A client that rejects the certificate ends here, before anything is logged.
  stream.handshake(ssl::stream_base::server, failed);
  if (failed) return;
  // Kept outside the loop because a read may already take in bytes of the next request.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // Beast's default of 1 MiB is below the bodies a Studio's requests may carry.
    beast_http::request_parser<beast_http::string_body> parser;
    // 64 << 20 is 67108864 bytes. A larger body fails the read, which closes the connection
    // without a log entry.
    parser.body_limit(std::uint64_t{64} << 20);
    beast_http::read(stream, buffer, parser, failed);
    if (failed) return;
    auto request = parser.release();
    GithubRequest seen;
    seen.host = std::string(request[beast_http::field::host]);
    // Routes are keyed by the bare name, so `github.com:443` becomes `github.com`.
    if (const auto colon = seen.host.find(':'); colon != std::string::npos) seen.host.resize(colon);
    seen.path = std::string(request.target());
    seen.accept = std::string(request[beast_http::field::accept]);
    seen.api_version = std::string(request["X-GitHub-Api-Version"]);
    seen.user_agent = std::string(request[beast_http::field::user_agent]);
    // Kept apart from the value so that an empty header can be told from a missing one.
    seen.authorization = request.find(beast_http::field::authorization) != request.end();
    seen.authorization_value = std::string(request[beast_http::field::authorization]);
    seen.method = std::string(request.method_string());
    for (const auto& field : request)
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    seen.body = request.body();
    std::optional<GithubRoute> found;
    GithubHandler handler;
    {
      std::lock_guard guard(lock_);
      // Logged before the answer is sent, so a test that has its response also finds the request.
      log_.push_back(seen);
      auto at = routes_.find({seen.host, seen.path});
      if (at != routes_.end()) found = at->second;
      // The handler's key has no query: `/token?x=1` looks up `/token`. Without a `?`, find gives
      // npos and substr keeps the whole path.
      auto handled = handlers_.find({seen.host, seen.path.substr(0, seen.path.find('?'))});
      if (!found && handled != handlers_.end()) handler = handled->second;
    }
    if (handler) found = handler(seen);
    GithubRoute route = found ? *found : GithubRoute::json(R"({"message":"Not Found"})", 404);
    // A delay ends early when the peer stops, so a route that waits longer than any client does
    // (to show that only the client's own limit or cancellation ends its request) costs no test
    // its length.
    for (auto until = std::chrono::steady_clock::now() + route.delay;
         !stopping_.load() && std::chrono::steady_clock::now() < until;) {
      // Sleeps at most 20 ms at a time to notice a stop: a delay of 50 ms takes about 20, 20 and
      // 10.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    if (stopping_.load()) return;
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
    for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
    if (route.redirect) head += "Location: " + *route.redirect + "\r\n";
    std::uintmax_t length = route.body.size();
    // The file replaces the body, so its size must be the one announced.
    if (route.file) length = std::filesystem::file_size(*route.file);
    head += route.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), failed);
    if (failed) return;
    auto send = [&](std::string_view bytes) {
      // An empty piece framed as a chunk would read as the end of the body.
      if (bytes.empty()) return;
      const std::string framed = route.chunked ? chunk_of(bytes) : std::string(bytes);
      asio::write(stream, asio::buffer(framed), failed);
    };
    if (route.file) {
      std::ifstream in(*route.file, std::ios::binary);
      std::string block(1 << 16, '\0');
      while (!failed) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last block is usually short, and the read after it yields 0 bytes. A file of 100000
        // bytes goes out as 65536 and 34464.
        if (in.gcount() <= 0) break;
        send(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
      }
    } else {
      send(route.body);
    }
    // The chunk of size 0 tells the client that the body is complete.
    if (route.chunked && !failed) asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), failed);
    if (failed || stopping_.load()) return;
  }
}

}  // namespace kovra::testing
