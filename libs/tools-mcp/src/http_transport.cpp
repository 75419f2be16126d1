// Streamable HTTP over libcurl, with our own resolution and address check, pinned for the
// connection, and our own event-stream parser.

#include "http_transport.hpp"

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "kovra/base/address_class.hpp"
#include "endpoint_url.hpp"
#include "kovra/base/ascii.hpp"

namespace kovra::tools_mcp {

using hosts::AddressClass;
using hosts::address_text;
using hosts::classify;
using hosts::literal_class;

namespace {

// Checks an endpoint and its headers, resolves the host once, then carries JSON messages over
// libcurl with one thread per exchange. A sent message goes through run to post and perform; the
// answer returns through the curl callbacks into an event parser or a plain buffer, and from there
// to the message callback. The session id and protocol version found in answers are shared between
// the threads under one mutex and added to later requests. The callbacks must be set with start
// before the first send, or answers have nowhere to go. Closing sets a flag that running transfers
// poll.
constexpr long kConnectTimeoutSeconds = 10;

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Blanks, control bytes, bytes from 0x7f up and separators are refused, so a name such as "X
    // Key" or "X:Key" cannot shift where the name ends on the header line.
    if (u <= 0x20 || u >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the one control byte allowed. A line break in a value would end the header and begin
    // another one. An empty value passes, and so do bytes from 0x80 up.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool literal_host(std::string_view host) { return literal_class(host).has_value(); }

// The one address the connection uses, as curl's pin "host:port:address".
Result<std::string> pinned_address(const tools_common::web::Url& url) {
  // The pin has to name the port curl will really connect to, so a missing port becomes the
  // scheme's default: 443 for https, 80 otherwise.
  const std::string port = std::to_string(url.port.value_or(url.scheme == "https" ? 443 : 80));
  std::string host = url.host.value_or("");
  // The resolver wants an IPv6 literal without its brackets: "[::1]" has five characters, and the
  // three from index 1 give "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Error::coded("mcp_http", "host not found");
  }
  const bool literal = literal_host(host);
  const bool local_name = url.host == "localhost";
  std::optional<std::string> chosen;
  // The first address that passes wins, in the resolver's order; refused ones are skipped, so a
  // host with one allowed address among several is still usable.
  for (auto* at = found; at != nullptr && !chosen; at = at->ai_next) {
    const auto kind = classify(at->ai_addr);
    if (kind == AddressClass::forbidden) continue;
    // A public name that leads into this machine or its network is refused; a literal address or
    // localhost says where it goes.
    if (!literal && !local_name && kind != AddressClass::public_) continue;
    chosen = address_text(at->ai_addr);
  }
  ::freeaddrinfo(found);
  if (!chosen) return Error::coded("mcp_http", "no address of the endpoint is allowed");
  return host + ":" + port + ":" + *chosen;
}

// Server-sent events: `data` lines joined, dispatched at an empty line; each event bounded.
class EventStream {
 public:
  explicit EventStream(std::function<void(std::string_view)> dispatch) : dispatch_(std::move(dispatch)) {}
  // Takes bytes cut at any point. Fed "data: 1" and then "2" with two line feeds, the first call
  // finds no line end and keeps the text; the second completes the line "data: 12", and the empty
  // line after it dispatches "12". False means a bound was passed and the exchange must stop.
  bool feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i] != '\n') continue;
      std::string_view line(pending_.data() + start, i - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!take(line)) return false;
      start = i + 1;
    }
    // Only whole lines are dropped. What stays is the unfinished line, and the bound on it stops a
    // server that never sends a line end.
    pending_.erase(0, start);
    return pending_.size() <= kMaxMessageBytes;
  }

 private:
  bool take(std::string_view line) {
    if (line.empty()) {
      // An event without data, such as a keep-alive comment followed by an empty line, dispatches
      // nothing.
      if (!data_.empty()) dispatch_(data_);
      data_.clear();
      return true;
    }
    // Other fields and comment lines are skipped; they neither end the event nor change its data.
    if (!line.starts_with("data:")) return true;
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The line feed goes between data lines, so "data: a" and "data: b" give "a", a line feed and
    // "b", with none at the end.
    if (!data_.empty()) data_.push_back('\n');
    data_.append(line);
    return data_.size() <= kMaxMessageBytes;
  }
  std::function<void(std::string_view)> dispatch_;
  std::string pending_;
  std::string data_;
};

// Each exchange blocks on its own thread and works on this object through a plain pointer, so the
// object must outlive its workers; the destructor sees to that by joining them.
class HttpTransport final : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  HttpTransport(HttpSettings settings, std::string pin) : settings_(std::move(settings)), pin_(std::move(pin)) {}
  ~HttpTransport() override {
    // The flag has to be set before the joins, since the long-lived stream would otherwise keep
    // its thread, and the join, waiting.
    close();
    std::list<Worker> workers;
    {
      std::lock_guard guard(lock_);
      // The list is taken out under the lock and joined without it: a worker that is still
      // delivering needs the same lock to finish.
      workers.swap(workers_);
    }
    for (auto& worker : workers) {
      // The last owner may let go inside a callback, which runs on a worker; a thread cannot join
      // itself.
      if (worker.thread.get_id() == std::this_thread::get_id()) {
        worker.thread.detach();
      } else if (worker.thread.joinable()) {
        worker.thread.join();
      }
    }
  }

  void start(TransportCallbacks callbacks) override {
    std::lock_guard guard(lock_);
    callbacks_ = std::move(callbacks);
  }

  // Returns once the exchange's thread is started, before anything reaches the server. A later
  // HTTP failure comes back through the message callback as an error reply with the request's id.
  Result<SendMark> send(const json::Value& message) override {
    if (closed_.load()) return not_sent("connection closed");
    const auto* object = message.if_object();
    std::optional<json::Value> id;
    std::string method;
    if (object != nullptr) {
      // The id is kept aside so that a failed exchange can still be answered; a notification has
      // none.
      if (const auto* member = object->if_contains("id")) id = *member;
      if (const auto* member = object->if_contains("method"); member != nullptr && member->is_string()) {
        method = std::string(member->as_string());
      }
    }
    std::string body = json::to_string(message);
    run([this, body = std::move(body), id = std::move(id), method] { post(body, id, method); });
    return SendMark{0};
  }

  void close() override { closed_.store(true); }

 private:
  struct Exchange {
    HttpTransport* self;
    EventStream events;
    std::string content_type;
    std::string json_body;
    bool too_large = false;
  };

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view bytes(data, size * count);
    // A prefix is compared because the type may carry parameters, as in "text/event-stream;
    // charset=utf-8". Events are delivered as they arrive, anything else is gathered until the
    // transfer ends.
    if (exchange->content_type.starts_with("text/event-stream")) {
      if (!exchange->events.feed(bytes)) {
        exchange->too_large = true;
        // Returning fewer bytes than were handed in makes libcurl abort the transfer; too_large
        // then tells post why.
        return 0;
      }
      return bytes.size();
    }
    exchange->json_body.append(bytes);
    if (exchange->json_body.size() > kMaxMessageBytes) {
      exchange->too_large = true;
      return 0;
    }
    return bytes.size();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    // The status line and the empty line that ends the headers have no colon and fall through. The
    // whole size is returned regardless, since a smaller count would abort the transfer.
    if (colon != std::string_view::npos) {
      // Header names come in any letter case, so they are lowered before the comparison.
      const std::string name = ascii::to_lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-type") exchange->content_type = std::string(value);
      if (name == "mcp-session-id") {
        std::lock_guard guard(exchange->self->lock_);
        exchange->self->session_id_ = std::string(value);
      }
    }
    return size * count;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result makes libcurl abort the transfer.
    return static_cast<Exchange*>(user)->self->closed_.load() ? 1 : 0;
  }

  // Runs on the exchange's thread, so the message callback can be entered from several threads at
  // once. Text that does not parse is dropped.
  void deliver(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return;
    TransportCallbacks callbacks;
    {
      std::lock_guard guard(lock_);
      // The callbacks are copied so that they run without the lock; a callback that sends a
      // message reaches run, which takes the same lock.
      callbacks = callbacks_;
    }
    auto take = [&](json::Value& message) {
      if (const auto* object = message.if_object()) {
        const auto* result = object->if_contains("result");
        const auto* version =
            result != nullptr && result->is_object() ? result->as_object().if_contains("protocolVersion") : nullptr;
        // The version is stored before the message is handed on, so that a request sent from
        // within the callback already carries it. The message is moved away afterwards and cannot
        // be read again.
        if (version != nullptr && version->is_string()) {
          std::lock_guard guard(lock_);
          protocol_version_ = std::string(version->as_string());
        }
      }
      if (callbacks.message) callbacks.message(std::move(message));
    };
    // A batch is delivered item by item, in its order.
    if (parsed->is_array()) {
      for (auto& item : parsed->as_array()) take(item);
    } else {
      take(*parsed);
    }
  }

  // A request the server did not answer in the protocol: its caller gets an error naming the status.
  void fail_request(const std::optional<json::Value>& id, long status) {
    if (!id) return;
    json::Object error{{"code", -32000}, {"message", "HTTP request failed"}};
    // A status of 0 or below means no HTTP answer came, so there is none to name; a 404 gives data
    // with http_status 404.
    if (status > 0) error["data"] = json::Object{{"http_status", status}};
    json::Object reply{{"jsonrpc", "2.0"}, {"id", *id}, {"error", std::move(error)}};
    TransportCallbacks callbacks;
    {
      std::lock_guard guard(lock_);
      callbacks = callbacks_;
    }
    if (callbacks.message) callbacks.message(json::Value(std::move(reply)));
  }

  // The request's headers; fails when the connection's access token cannot be had.
  Result<curl_slist*> request_headers(bool post) {
    std::optional<std::string> bearer = settings_.bearer;
    if (settings_.authorize) {
      // Asked without holding the lock, since it may block. Its token replaces the fixed bearer
      // and is checked here, because the check at opening never saw it.
      KOVRA_TRY(auto token, settings_.authorize(closed_));
      if (!valid_header_value(token)) return Error::coded("mcp_http", "header not valid");
      bearer = std::move(token);
    }
    curl_slist* list = nullptr;
    if (post) list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, post ? "Accept: application/json, text/event-stream" : "Accept: text/event-stream");
    std::string session;
    std::string version;
    {
      std::lock_guard guard(lock_);
      session = session_id_;
      version = protocol_version_;
    }
    // libcurl copies each string it appends, so the temporary may end with the statement. The
    // finished list belongs to the caller.
    if (!session.empty()) list = curl_slist_append(list, ("Mcp-Session-Id: " + session).c_str());
    if (!version.empty()) list = curl_slist_append(list, ("MCP-Protocol-Version: " + version).c_str());
    if (bearer) {
      std::string header = "Authorization: Bearer " + *bearer;
      list = curl_slist_append(list, header.c_str());
      crypto::wipe(header);
      crypto::wipe(*bearer);
    }
    for (const auto& [name, value] : settings_.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    return list;
  }

  // The answer's status; 401 when no access token could be had for the request, as the server
  // would answer it without one.
  long perform(const std::string* body, Exchange& exchange) {
    auto listed = request_headers(body != nullptr);
    if (!listed) return 401;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      curl_slist_free_all(*listed);
      return -1;
    }
    curl_slist* headers = *listed;
    curl_slist* resolve = curl_slist_append(nullptr, pin_.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, settings_.endpoint.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The pin covers one host and port; a redirect could lead to an address that was never
    // checked. A 3xx is therefore a final answer, which post treats as a failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Only connecting is timed. A limit on the whole transfer would cut the long-lived stream.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Without this libcurl may use signals for timeouts, which does not work with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransport::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransport::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    // libcurl calls the progress function only when progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransport::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    if (body != nullptr) {
      // libcurl keeps the pointer and does not copy the body, so the body must live until the
      // transfer is over; post holds it that long.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    CURLcode done = CURLE_OK;
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    int running = 1;
    // The multi interface returns control between steps, so a close is noticed within about 200 ms
    // even when the server sends nothing.
    while (running > 0 && !closed_.load()) {
      curl_multi_perform(multi, &running);
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    int left = 0;
    while (CURLMsg* info = curl_multi_info_read(multi, &left)) {
      if (info->msg == CURLMSG_DONE) done = info->data.result;
    }
    // Still running here means the loop left because of a close, and no completion message was
    // queued for it.
    if (running > 0) done = CURLE_ABORTED_BY_CALLBACK;
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    if (done != CURLE_OK && status == 0) return -1;
    return status;
  }

  void post(const std::string& body, const std::optional<json::Value>& id, const std::string& method) {
    Exchange exchange{this, EventStream([this](std::string_view data) { deliver(data); }), {}, {}, false};
    const long status = perform(&body, exchange);
    // This also catches -1 and the 401 that perform gives when no token could be had.
    if (status < 200 || status >= 300 || exchange.too_large) {
      fail_request(id, status);
      return;
    }
    if (!exchange.json_body.empty()) deliver(exchange.json_body);
    // The stream is opened only after the server accepted this notification, when the session id
    // from earlier answers is already known.
    if (method == "notifications/initialized") open_stream();
  }

  // The long-lived GET stream; a server that offers none answers 405.
  void open_stream() {
    run([this] {
      Exchange exchange{this, EventStream([this](std::string_view data) { deliver(data); }), {}, {}, false};
      // Preset so that a stream whose answer names no type is still read as events; a type sent by
      // the server replaces it. The status is ignored, as the stream is optional.
      exchange.content_type = "text/event-stream";
      perform(nullptr, exchange);
    });
  }

  // One thread per exchange; finished ones are joined when the next one starts.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void run(std::function<void()> work) {
    std::list<Worker> finished;
    std::lock_guard guard(lock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // A set flag means the work is over and needs the lock no more, so joining while the lock is
      // held cannot deadlock.
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
    for (auto& worker : finished) worker.thread.join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread starts while the lock is held, so a worker that calls run itself waits until its
    // own entry is in the list.
    workers_.push_back(Worker{std::thread([work = std::move(work), done] {
                                work();
                                done->store(true);
                              }),
                              done});
  }

  HttpSettings settings_;
  std::string pin_;
  // Guards the callbacks, the worker list, the session id and the protocol version. The settings
  // and the pin do not change after construction and are read without it.
  std::mutex lock_;
  TransportCallbacks callbacks_;
  std::list<Worker> workers_;
  std::string session_id_;
  std::string protocol_version_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Transport>> open_http_transport(HttpSettings settings) {
  // Headers and bearer are checked before any name is looked up, so a bad setting fails without
  // network traffic.
  for (const auto& [name, value] : settings.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return Error::coded("mcp_http", "header not valid");
  }
  if (settings.bearer && !valid_header_value(*settings.bearer)) return Error::coded("mcp_http", "header not valid");
  KOVRA_TRY(const auto url, parse_endpoint_url(settings.endpoint));
  KOVRA_TRY(auto pin, pinned_address(url));
  // A local static is initialised once even when several threads arrive together, and a failure is
  // remembered for later calls.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Error::coded("mcp_http", "HTTP client unavailable");
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(std::move(settings), std::move(pin)));
}

}  // namespace kovra::tools_mcp
