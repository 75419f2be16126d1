// The loopback callback server of a sign-in.

#include "oauth_callback.hpp"

#include <array>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/base/unicode.hpp"
#include "kovra/tools_mcp/config.hpp"

namespace kovra::runtime::mcp {
namespace {

using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
// Accepts loopback connections one at a time and turns a usable redirect into a token exchange.
// callback_wait drives it: read_head collects the request under a time limit, request_line and
// callback_params take it apart, and answer sends a fixed reply and closes the socket. Stray
// requests and callbacks that can't be verified leave the loop running, while a declined sign-in,
// a failed accept or an unparsable target ends it. Socket and timer operations use kAwait, which
// hands back the error code in a tuple instead of throwing, so failures travel as Result values.
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable_t<async::Executor>{});

// The four answers, byte for byte; only the 404 has a length, the others end with the connection.
constexpr std::string_view kSuccess =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Connected. Return to Kovra.";
constexpr std::string_view kDeclined =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nAuthorization was not completed.";
constexpr std::string_view kNotVerified =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nAuthorization could not be verified. Retry from the app.";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::string_view kCallbackCode = "mcp_callback";

// Returns everything read so far once the blank line is in it, so bytes after the head may be
// included. It has no time limit of its own; read_head adds that.
async::Task<Result<std::string>> read_head_unbounded(tcp::socket& socket) {
  std::string buffer;
  std::array<char, 1024> chunk{};
  while (true) {
    // The end of the head is looked for before the size is checked, so a head completed by the
    // last chunk passes even at or above the limit. With 16383 bytes held, one more read can bring
    // the buffer to 17407.
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) co_return buffer;
    if (buffer.size() >= kCallbackHeadLimit) co_return Error::coded(kCallbackCode, "callback_too_large");
    auto [error, n] = co_await socket.async_read_some(boost::asio::buffer(chunk), kAwait);
    if (error == boost::asio::error::eof || (!error && n == 0)) {
      co_return Error::coded(kCallbackCode, "callback_closed");
    }
    if (error) co_return Error::coded(kCallbackCode, error.message());
    buffer.append(chunk.data(), n);
  }
}

// The head within 10 seconds of the accept.
async::Task<Result<std::string>> read_head(tcp::socket& socket) {
  // The read and the timer race, and the first to finish cancels the other. Index 0 of the result
  // is the head or its read error, index 1 is the timer.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kCallbackReadTimeout);
  auto raced = co_await (read_head_unbounded(socket) || timer.async_wait(kAwait));
  if (raced.index() == 1) co_return Error::coded(kCallbackCode, "callback_timeout");
  co_return std::move(std::get<0>(raced));
}

// Reports only the write's error. The socket is shut down and closed either way, which is what
// marks the end of the replies that carry no length.
async::Task<boost::system::error_code> answer(tcp::socket& socket, std::string_view bytes) {
  auto [error, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(bytes.data(), bytes.size()), kAwait);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return error;
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it is kept as it
// stands, so "50%" stays "50%", and std::stoi only ever sees valid hex.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form-urlencoded pairs; a repeated name keeps its last value.
std::map<std::string, std::string> callback_params(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Pairs are split before they are decoded, so an encoded "%26" or "%3D" stays inside its name
    // or value. "a=1&&b" gives a = "1" and b = "".
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = percent_decoded(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// The method and target of the request line.
std::pair<std::string, std::string> request_line(std::string_view head) {
  auto line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < line.size() && pieces.size() < 2) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", start);
    pieces.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  // A short or empty line leaves fewer than two pieces; the missing ones become empty strings,
  // which callback_wait answers with the 404. The HTTP version is not looked at.
  pieces.resize(2);
  return {pieces[0], pieces[1]};
}

}  // namespace

// The order of checks decides whether a bad request is skipped or ends the sign-in, so a check
// that moves or changes its exit changes which requests the wait survives.
async::Task<Result<void>> callback_wait(std::shared_ptr<Listener> listener, std::string redirect_uri,
                                        std::shared_ptr<tools_mcp::oauth::AuthorizationClient> client,
                                        std::shared_ptr<std::atomic<bool>> stopped) {
  while (true) {
    auto [accept_error, socket] = co_await listener->async_accept(kAwait);
    if (accept_error) co_return Error::coded(kCallbackCode, accept_error.message());
    auto head = co_await read_head(socket);
    // A silent connection holds up the next accept for no longer than the read timeout, and then
    // the loop goes on.
    if (!head) continue;  // the socket closes with its scope
    if (!unicode::is_valid_utf8(*head)) co_return Error::coded(kCallbackCode, "invalid utf-8 sequence");
    const auto [method, target] = request_line(*head);
    // The question mark is part of the match, so a bare "/callback" gets the 404 like a browser's
    // request for an icon.
    if (method != "GET" || !target.starts_with("/callback?")) {
      co_await answer(socket, kNotFound);
      continue;
    }
    auto base = boost::urls::parse_absolute_uri(redirect_uri);
    if (!base) co_return Error::coded(kCallbackCode, base.error().message());
    auto reference = boost::urls::parse_uri_reference(target);
    if (!reference) co_return Error::coded(kCallbackCode, reference.error().message());
    boost::urls::url resolved;
    if (auto done = boost::urls::resolve(*base, *reference, resolved); !done) {
      co_return Error::coded(kCallbackCode, done.error().message());
    }
    // The query is taken still encoded because callback_params does the decoding; decoding twice
    // would corrupt values that contain a percent sign.
    auto params = callback_params(resolved.encoded_query());
    // Looked at before the code, so "error=x&code=y" counts as declined.
    if (params.contains("error")) {
      co_await answer(socket, kDeclined);
      co_return Error::coded("mcp_oauth_declined");
    }
    const auto code = params.find("code");
    const auto state = params.find("state");
    if (params.empty() || code == params.end() || state == params.end() || stopped->load()) {
      co_await answer(socket, kNotVerified);
      continue;
    }
    // An absent iss stays nullopt, while "iss=" is passed on as an empty string.
    std::optional<std::string> iss;
    if (auto found = params.find("iss"); found != params.end()) iss = found->second;
    auto exchanging = client->exchange(code->second, state->second, std::move(iss));
    auto exchanged = co_await std::move(exchanging);
    // Comes before the result is checked, so the map's code is wiped whether the exchange
    // succeeded or failed.
    crypto::wipe(code->second);
    if (!exchanged) {
      co_await answer(socket, kNotVerified);
      continue;
    }
    // An error_code is true when it holds an error, so ok() is reached only after the success page
    // has been written.
    if (auto written = co_await answer(socket, kSuccess)) co_return Error::coded(kCallbackCode, written.message());
    co_return ok();
  }
}

}  // namespace kovra::runtime::mcp
