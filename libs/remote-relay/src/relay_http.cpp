// The loopback HTTP exchange of relay requests, on Boost.Beast.
//
// The exchange runs as a task of its own on a strand that owns the socket. The caller waits for it
// or for the deadline, whichever comes first; at the deadline a job on the strand marks the
// connection closed and closes the socket, so every pending operation ends and no later one starts.
// The client follows no redirect and opens one connection per request: the endpoint is loopback.

#include "kovra/remote_relay/relay_http.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/remote_relay/relay_replies.hpp"

namespace kovra::remote_relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Awaitable = asio::use_awaitable_t<async::Executor>;

// The header fields hold the bearer token and the signature: their storage is wiped when freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT implicit
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    crypto::cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};
using WipedFields = http::basic_fields<WipingAllocator<char>>;
using OutgoingRequest = http::request<http::string_body, WipedFields>;

struct Connection {
  explicit Connection(const async::Executor& strand) : strand(strand), socket(strand) {}
  async::Executor strand;
  tcp::socket socket;
  bool closed = false;  // touched only on the strand

  void close() {
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

OutgoingRequest http_request_of(const RelayEndpoint& endpoint, HttpRequest& request) {
  OutgoingRequest out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(11);
  for (const auto& header : request.headers) out.insert(header.name, header.value);
  out.set(http::field::host, endpoint.host + ":" + std::to_string(endpoint.port));
  if (request.body) {
    out.content_length(request.body->size());
    out.body() = std::move(*request.body);
  }
  out.set(http::field::accept, "*/*");
  return out;
}

async::Task<Result<HttpReply>> talk(std::shared_ptr<Connection> connection, RelayEndpoint endpoint,
                                    HttpRequest request) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(endpoint.host, ec);
  if (ec || connection->closed) co_return Error::coded(kUnreachable);
  co_await connection->socket.async_connect(tcp::endpoint(address, endpoint.port),
                                            asio::redirect_error(Awaitable{}, ec));
  if (ec || connection->closed) co_return Error::coded(kUnreachable);
  auto message = http_request_of(endpoint, request);
  co_await http::async_write(connection->socket, message, asio::redirect_error(Awaitable{}, ec));
  if (ec || connection->closed) co_return Error::coded(kUnreachable);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kReplyLimit);
  co_await http::async_read(connection->socket, buffer, parser, asio::redirect_error(Awaitable{}, ec));
  connection->close();
  if (ec == http::error::body_limit) co_return Error::coded(kResponseTooLarge);
  if (ec) co_return Error::coded(kUnreachable);
  auto response = parser.release();
  co_return HttpReply{static_cast<std::uint16_t>(response.result_int()), std::move(response.body())};
}

// Runs on the exchange's own strand: its end, however it comes, closes the connection.
async::Task<Result<HttpReply>> talk_guarded(std::shared_ptr<Connection> connection, RelayEndpoint endpoint,
                                            HttpRequest request) {
  try {
    auto reply = co_await talk(connection, std::move(endpoint), std::move(request));
    connection->close();
    co_return reply;
  } catch (const std::exception&) {
    connection->close();
    co_return Error::coded(kUnreachable);
  }
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

RelayFailure refusal(const HttpReply& reply) {
  auto parsed = json::parse(reply.body);
  std::optional<std::string> code;
  if (parsed && parsed->is_object()) code = relay_error_code(json::member_or_null(parsed->get_object(), "detail"));
  auto failure = RelayFailure::coded(code ? Error::Code::read(*code) : kServiceError, reply.status);
  failure.device_unknown = code == kDeviceUnavailable;
  return failure;
}

}  // namespace

async::Task<Result<HttpReply>> exchange(RelayEndpoint endpoint, HttpRequest request,
                                        std::shared_ptr<const async::Clock> clock) {
  const auto executor = co_await asio::this_coro::executor;
  if (!clock) clock = async::steady_clock(executor);
  const async::Executor strand = asio::make_strand(executor);
  auto connection = std::make_shared<Connection>(strand);
  const auto deadline = request.deadline;
  auto running = async::spawn(strand, talk_guarded(connection, std::move(endpoint), std::move(request)));
  async::CancellationToken expired;
  // The deadline closes the connection itself, so a hung peer never keeps the socket past it,
  // whether or not anyone still waits for the answer.
  auto timer = clock->schedule(async::after(clock->now(), deadline), [expired, strand, connection] {
    expired.cancel();
    asio::post(strand, [connection] { connection->close(); });
  });
  auto joined = co_await running.join(expired);
  timer->cancel();
  if (!joined) co_return Error::coded(kUnreachable);
  if (!joined->ok()) co_return Error::coded(kUnreachable);
  co_return std::move(*joined).value();
}

RelayResult<RelayReply> read_reply(HttpReply reply, bool raw) {
  if (!is_success(reply.status)) return refusal(reply);
  if (raw) return RelayReply(Bytes{std::move(reply.body)});
  if (reply.body.empty()) return RelayReply(json::Value(json::Object{}));
  auto parsed = json::parse(reply.body);
  if (!parsed) return RelayFailure::plain(std::move(parsed).error());
  return RelayReply(std::move(parsed).value());
}

async::Task<RelayResult<RelayReply>> send_request(RelayEndpoint endpoint, HttpRequest request,
                                                  std::shared_ptr<const async::Clock> clock) {
  const bool raw = request.raw;
  auto reply = co_await exchange(std::move(endpoint), std::move(request), std::move(clock));
  if (!reply) co_return RelayFailure::plain(std::move(reply).error());
  co_return read_reply(std::move(reply).value(), raw);
}

}  // namespace kovra::remote_relay
