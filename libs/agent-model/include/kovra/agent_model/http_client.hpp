#pragma once
// The HTTP client every provider call goes through: one request, its response headers, then its
// body as a stream of byte chunks.
//
// Transfers run on libcurl (HTTP/1.1 and HTTP/2, TLS with the system's trust store, proxies from
// the *_proxy environment, gzip). One thread drives every transfer of the process through one
// curl multi handle, whose connection cache keeps connections open for the next request to the
// same host; it hands headers and body bytes to the reading task through a queue and pauses a
// transfer while its reader lags. Redirects are never followed. Plain http is only
// allowed to loopback addresses, so a credential never travels in clear over a network.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::http {

using Milliseconds = std::chrono::milliseconds;

struct Header {
  std::string name;
  std::string value;
};

// A header whose value is a credential: kept in a wiped buffer and never written to a log or an
// error text.
struct SecretHeader {
  std::string name;
  crypto::SecretBuffer value;
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  std::vector<SecretHeader> secret_headers;
  std::string body;
  // Until the final response's headers are complete.
  Milliseconds header_timeout{60000};
  // Longest pause between two body reads once the headers are in.
  Milliseconds idle_timeout{90000};
  // The whole exchange; zero for no limit.
  Milliseconds total_timeout{0};
  // Decoded body bytes a response may deliver before the transfer is failed.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // "host:port:address": the one address the host is reached at, resolved and checked by the
  // caller, so that no second resolution can lead elsewhere. Empty: curl resolves.
  std::string pinned_address;
  // "host:port:address:port" entries: where a named host is reached instead (CURLOPT_CONNECT_TO).
  // The URL, the host checks and the certificate's names stay those of the named host.
  std::vector<std::string> connect_to;
  // A CA bundle trusted instead of the system's; empty for the system's trust store.
  std::string ca_file;
};

// Where a time-out struck.
enum class Phase { response_headers, response_read, whole_request };
std::string_view name(Phase phase);

// Failures of the transport, recognised by the failure type "HttpFailure" and its field "kind":
// "timeout" (with "phase": "response_headers", "response_read" or "whole_request"), "cancelled", "body_too_large",
// "refused_url" or "transport" (with "curl_code").
inline constexpr std::string_view kHttpFailure = "HttpFailure";

struct FailureInfo {
  std::string kind;
  std::optional<Phase> phase;
};
// The transport failure inside an error, when it is one.
std::optional<FailureInfo> as_http_failure(const Error& error);

// Refuses URLs the client must not call: other schemes than http(s), user info, and plain http to
// a host that is not a loopback address as written (kovra/base/hosts.hpp).
Result<void> check_url(std::string_view url);

class Transfer;

// An open response: its status and headers are known, its body arrives through next().
class Response {
 public:
  explicit Response(std::shared_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Stops the transfer and closes its connection if it is still running.
  ~Response();

  int status() const;
  // Header names in lower case, in arrival order.
  const std::vector<Header>& headers() const;
  // The first header of that lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next chunk of decoded body bytes; nothing at the body's clean end. A cancelled token ends
  // the wait at once with a cancelled failure and stops the transfer.
  async::Task<Result<std::optional<std::string>>> next(async::CancellationToken token);

  // The rest of the body, at most `limit` bytes (more is cut, not failed); for error bodies.
  async::Task<Result<std::string>> read_rest(std::size_t limit, async::CancellationToken token);

  // Stops the transfer at once; the connection is closed, later reads fail as cancelled.
  void close();
  // The reader has all it wants of a body that should be about to end (an answer after its end
  // record): the rest is read and dropped for a moment, so a body that ends keeps its connection
  // for the next request, and the transfer is stopped when it does not end in that time.
  void release();

 private:
  std::shared_ptr<Transfer> transfer_;
};

// Sends the request and waits for the final response's headers (any status). A cancelled token
// ends the wait at once.
async::Task<Result<Response>> open(Request request, async::CancellationToken token);

// Loads libcurl and sets it up, which the first transfer of the process otherwise does on its way;
// for a caller that knows one is coming. It blocks for the load: call it where waiting is cheap.
void prepare();

}  // namespace kovra::agent_model::http
