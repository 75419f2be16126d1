// The relay WebSocket on Beast. Every operation of one socket runs on that socket's strand: the
// reader's and the writer's coroutines are spawned there, so Beast sees one pending read, one
// pending write (a close included) and its own timer, never two threads at once.

#include "kovra/remote_relay/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <utility>

namespace kovra::remote_relay {

namespace socket_asio = boost::asio;
namespace socket_beast = boost::beast;
namespace socket_ws = boost::beast::websocket;
using SocketTcp = boost::asio::ip::tcp;

namespace detail {

struct SocketCore {
  using Plain = socket_ws::stream<socket_beast::tcp_stream>;
  using Secure = socket_ws::stream<socket_beast::ssl_stream<socket_beast::tcp_stream>>;

  explicit SocketCore(async::Executor executor) : strand(socket_asio::make_strand(executor)) {}

  // Every handler of this socket runs here.
  async::Executor strand;
  std::unique_ptr<socket_asio::ssl::context> tls;  // outlives `secure`, which refers to it
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;

  template <class F>
  decltype(auto) with(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }

  socket_beast::tcp_stream& lowest() {
    return plain ? socket_beast::get_lowest_layer(*plain) : socket_beast::get_lowest_layer(*secure);
  }

  ~SocketCore() {
    // The last handle is gone: no operation is pending, so the descriptor may go without a close.
    boost::system::error_code ignored;
    if (plain || secure) lowest().socket().close(ignored);
  }
};

}  // namespace detail

// The one road from Beast and OpenSSL to this library's callers.
struct SocketOpener {
  static SocketHalves halves(std::shared_ptr<detail::SocketCore> core) {
    return SocketHalves{SocketReader(core), SocketWriter(core)};
  }
};

namespace {

constexpr auto kSocketAwait = socket_asio::as_tuple(socket_asio::use_awaitable_t<async::Executor>{});

constexpr std::string_view kSocketUnreachable = "remote_unreachable";

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code failed;
  socket_asio::ip::make_address(bare_host(host), failed);
  return !failed;
}

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const SocketTarget& target) {
  const std::uint16_t standard = target.tls ? 443 : 80;
  if (target.port == standard) return target.host;
  return target.host + ":" + std::to_string(target.port);
}

// Why OpenSSL refused the peer, in its own words.
std::string tls_cause(SSL* ssl, const boost::system::error_code& failed) {
  std::string cause = "TLS handshake failed: " + failed.message();
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) cause += " (" + std::string(X509_verify_cert_error_string(verdict)) + ")";
  return cause;
}

// TLS 1.2 or later, the peer's chain checked against the system store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured there), and no way to turn any of it off.
Result<std::unique_ptr<socket_asio::ssl::context>> client_context() {
  auto context = std::make_unique<socket_asio::ssl::context>(socket_asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(native) != 1) {
    return Error::coded(kSocketUnreachable, "TLS set-up failed");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The name or address the certificate must carry, and SNI for names only.
Result<void> bind_peer_name(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string bare = bare_host(host);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
      return Error::coded(kSocketUnreachable, "TLS set-up failed");
    }
    return {};
  }
  if (X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) {
    return Error::coded(kSocketUnreachable, "TLS set-up failed");
  }
  return {};
}

template <class Stream>
void apply_socket_options(Stream& ws, const SocketLimits& limits, std::chrono::milliseconds handshake_left) {
  socket_ws::stream_base::timeout timeout;
  timeout.handshake_timeout = handshake_left;
  timeout.idle_timeout = limits.idle;
  timeout.keep_alive_pings = true;
  ws.set_option(timeout);
  // The upgrade carries the handshake's own headers and nothing of ours.
  ws.set_option(socket_ws::stream_base::decorator(
      [](socket_ws::request_type& request) { request.erase(socket_beast::http::field::user_agent); }));
  ws.read_message_max(limits.read_message_max);
  ws.auto_fragment(false);
  ws.text(true);
}

async::Task<Result<SocketHalves>> open_on_strand(std::shared_ptr<detail::SocketCore> core, SocketTarget target,
                                                 SocketLimits limits) {
  const auto started = std::chrono::steady_clock::now();
  SocketTcp::resolver resolver(core->strand);
  auto [resolve_failed, endpoints] =
      co_await resolver.async_resolve(bare_host(target.host), std::to_string(target.port), kSocketAwait);
  if (resolve_failed) co_return Error::coded(kSocketUnreachable, "resolve failed: " + resolve_failed.message());

  if (target.tls) {
    auto context = client_context();
    if (!context) co_return std::move(context).error();
    core->tls = std::move(*context);
    core->secure = std::make_unique<detail::SocketCore::Secure>(core->strand, *core->tls);
    if (auto named = bind_peer_name(core->secure->next_layer().native_handle(), target.host); !named) {
      co_return std::move(named).error();
    }
  } else {
    core->plain = std::make_unique<detail::SocketCore::Plain>(core->strand);
  }

  auto& tcp = core->lowest();
  tcp.expires_after(limits.handshake);
  auto [connect_failed, reached] = co_await tcp.async_connect(endpoints, kSocketAwait);
  (void)reached;
  if (connect_failed) co_return Error::coded(kSocketUnreachable, "connect failed: " + connect_failed.message());
  if (core->secure) {
    auto [tls_failed] =
        co_await core->secure->next_layer().async_handshake(socket_asio::ssl::stream_base::client, kSocketAwait);
    if (tls_failed) {
      co_return Error::coded(kSocketUnreachable, tls_cause(core->secure->next_layer().native_handle(), tls_failed));
    }
  }
  tcp.expires_never();

  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto left = std::max(limits.handshake - spent, std::chrono::milliseconds(1));
  const std::string host = host_header(target);
  const std::string resource = target.resource.empty() ? "/" : target.resource;
  auto [upgrade_failed] = co_await core->with([&](auto& ws) {
    apply_socket_options(ws, limits, left);
    return ws.async_handshake(host, resource, kSocketAwait);
  });
  if (upgrade_failed) {
    co_return Error::coded(kSocketUnreachable, "WebSocket upgrade failed: " + upgrade_failed.message());
  }
  co_return SocketOpener::halves(std::move(core));
}

async::Task<Result<SocketMessage>> read_on_strand(std::shared_ptr<detail::SocketCore> core) {
  socket_beast::flat_buffer buffer;
  auto [failed, size] = co_await core->with([&](auto& ws) { return ws.async_read(buffer, kSocketAwait); });
  (void)size;
  if (failed == socket_ws::error::closed) {
    co_return Error::coded("remote_socket_closed", "the relay closed the socket");
  }
  if (failed) co_return Error::coded(kSocketUnreachable, "read failed: " + failed.message());
  const bool text = core->with([](auto& ws) { return ws.got_text(); });
  co_return SocketMessage{text, socket_beast::buffers_to_string(buffer.data())};
}

async::Task<Result<void>> write_on_strand(std::shared_ptr<detail::SocketCore> core, std::string text) {
  auto [failed, size] = co_await core->with([&](auto& ws) {
    ws.text(true);
    return ws.async_write(socket_asio::buffer(text), kSocketAwait);
  });
  (void)size;
  if (failed) co_return Error::coded(kSocketUnreachable, "write failed: " + failed.message());
  co_return Result<void>{};
}

async::Task<void> close_on_strand(std::shared_ptr<detail::SocketCore> core) {
  auto [failed] = co_await core->with(
      [&](auto& ws) { return ws.async_close(socket_ws::close_code::normal, kSocketAwait); });
  // A close that did not finish leaves the descriptor to be shut here, so a reader still waiting
  // on the socket ends at once instead of at the idle limit.
  if (failed) {
    boost::system::error_code ignored;
    core->lowest().socket().shutdown(SocketTcp::socket::shutdown_both, ignored);
    core->lowest().socket().close(ignored);
  }
}

// Runs `work` on the socket's strand and hands its value back to the caller's executor.
template <class T>
async::Task<T> on_strand(const std::shared_ptr<detail::SocketCore>& core, async::Task<T> work, T if_lost) {
  auto joined = co_await async::spawn(core->strand, std::move(work)).join();
  if (!joined.ok()) co_return if_lost;
  co_return std::move(joined).value();
}

// The tasks below own the socket: a caller may spawn one and let its reader or writer go, so
// the lazy task must never reach back into the object that made it.
async::Task<Result<SocketMessage>> read_socket(std::shared_ptr<detail::SocketCore> core) {
  if (!core) co_return Error::coded(kSocketUnreachable, "no socket");
  co_return co_await on_strand<Result<SocketMessage>>(core, read_on_strand(core),
                                                      Error::coded(kSocketUnreachable, "read ended unexpectedly"));
}

async::Task<Result<void>> write_socket(std::shared_ptr<detail::SocketCore> core, std::string text) {
  if (!core) co_return Error::coded(kSocketUnreachable, "no socket");
  co_return co_await on_strand<Result<void>>(core, write_on_strand(core, std::move(text)),
                                             Error::coded(kSocketUnreachable, "write ended unexpectedly"));
}

async::Task<void> close_socket(std::shared_ptr<detail::SocketCore> core) {
  if (!core) co_return;
  co_await async::spawn(core->strand, close_on_strand(core)).join();
}

}  // namespace

async::Task<Result<SocketHalves>> connect_socket(SocketTarget target, SocketLimits limits) {
  if (target.host.empty() || target.port == 0) {
    co_return Error::coded(kSocketUnreachable, "no host or port to connect to");
  }
  auto core = std::make_shared<detail::SocketCore>(co_await socket_asio::this_coro::executor);
  co_return co_await on_strand<Result<SocketHalves>>(core, open_on_strand(core, std::move(target), limits),
                                                     Error::coded(kSocketUnreachable, "connect ended unexpectedly"));
}

async::Task<Result<SocketMessage>> SocketReader::read() const { return read_socket(core_); }

async::Task<Result<void>> SocketWriter::write(std::string text) const { return write_socket(core_, std::move(text)); }

async::Task<void> SocketWriter::close() const { return close_socket(core_); }

}  // namespace kovra::remote_relay
