// The libcurl transfer behind the HTTP client and the reading side of a response.

#include "kovra/agent_model/http_client.hpp"

#include <algorithm>
#include <mutex>

#include "http_transfer.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/base/ascii.hpp"

namespace kovra::agent_model::http {

namespace {

using Clock = std::chrono::steady_clock;

// The worker pauses the transfer while the reader has more than this much waiting, and resumes
// it once the reader is down to the low mark.
constexpr std::size_t kHighWater = std::size_t{4} << 20;
// A pause starts above 4 MiB and ends below 1 MiB, so the reader has to take over 3 MiB before
// data flows again. Marks close together would pause and resume the transfer at almost every
// piece.
constexpr std::size_t kLowWater = std::size_t{1} << 20;
// Longest sleep of the worker between looks at its stop flag and its timers.
constexpr Milliseconds kMaxPoll{100};
// How long, and for how many bytes, a released transfer may go on to reach its body's end.
constexpr Milliseconds kReleaseGrace{2000};
constexpr std::size_t kMaxDropped = std::size_t{256} << 10;

// The kind goes in twice: as a field that as_http_failure reads back, and in the code, so
// "timeout" gives "http_timeout". A kind already in fields is overwritten.
Error http_failure(std::string kind, std::string message, json::Object fields = {}) {
  fields.insert_or_assign("kind", kind);
  return agent_core::failure::make(kHttpFailure, "http_" + kind, std::move(message), std::move(fields));
}

Error timeout_failure(Phase phase) {
  std::string message;
  switch (phase) {
    case Phase::response_headers: message = "The response headers did not arrive in time."; break;
    case Phase::response_read: message = "The response body stalled for too long."; break;
    case Phase::whole_request: message = "The request did not finish in time."; break;
  }
  return http_failure("timeout", std::move(message), json::Object{{"phase", name(phase)}});
}

Error transport_failure(CURLcode code) {
  // curl's own text names the fault without echoing request headers.
  std::string message = "The connection failed: ";
  message += curl_easy_strerror(code);
  message += '.';
  return http_failure("transport", std::move(message), json::Object{{"curl_code", static_cast<int>(code)}});
}

// prepare and setup both come through here; call_once keeps two threads from running curl's global
// set-up together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Line ends are cut only at the back. The blank line that closes a header block thus becomes
// empty, which is what on_header looks for.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A break inside a name or value would split it into further header lines on the wire.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void prepare() { global_init(); }

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::response_headers: return "response_headers";
    case Phase::response_read: return "response_read";
    case Phase::whole_request: return "whole_request";
  }
  return "whole_request";
}

// Reads back what http_failure and timeout_failure stored. Phase texts are compared through
// name(), so a new Phase has to be added to that switch and to the list below; an unknown text
// leaves the phase at its default.
std::optional<FailureInfo> as_http_failure(const Error& error) {
  if (!agent_core::failure::is(error, kHttpFailure)) return std::nullopt;
  FailureInfo info;
  if (const auto* kind = agent_core::failure::field(error, "kind"); kind && kind->is_string()) {
    info.kind = std::string(kind->get_string());
  }
  if (const auto* phase = agent_core::failure::field(error, "phase"); phase && phase->is_string()) {
    const std::string_view p(phase->get_string());
    for (Phase candidate : {Phase::response_headers, Phase::response_read, Phase::whole_request}) {
      if (p == name(candidate)) info.phase = candidate;
    }
  }
  return info;
}

// ---------------------------------------------------------------------------------------------
// Transfer

Error transport_error(std::string message) { return http_failure("transport", std::move(message)); }
Error cancelled_error() { return http_failure("cancelled", "The request was cancelled."); }

Transfer::~Transfer() {
  // Goes first because the registered callback captures this and calls request_stop.
  registration_ = {};
  // A transfer that never reached the driver still owns its handle.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  // The lists are freed after the handle, as curl keeps pointers to them and makes no copies.
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (resolve_list_ != nullptr) curl_slist_free_all(resolve_list_);
  if (connect_list_ != nullptr) curl_slist_free_all(connect_list_);
}

// Fills the handle before the driver sees it. On an early return the destructor frees whatever was
// built so far.
Result<void> Transfer::setup(Request request) {
  global_init();
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return transport_error("The HTTP client could not be initialised.");
  // Kept in a member because CURLOPT_POSTFIELDS stores the pointer only; the bytes must stay in
  // place until the handle is cleaned up.
  body_ = std::move(request.body);
  header_timeout_ = request.header_timeout;
  idle_timeout_ = request.idle_timeout;
  total_timeout_ = request.total_timeout;
  max_body_ = request.max_body_bytes;

  // "Expect:" stops curl from waiting for a 100-continue before larger bodies.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  for (const auto& h : request.headers) {
    if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
      return http_failure("transport", "A request header is malformed.");
    }
    const std::string line = h.name + ": " + h.value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  for (const auto& h : request.secret_headers) {
    if (has_line_break(h.name) || has_line_break(h.value.view()) || h.name.empty()) {
      return http_failure("transport", "A credential header is malformed.");
    }
    // The line is put together inside a SecretBuffer, so no ordinary string holds the joined
    // credential here. A 5-byte name and a 10-byte value need 5 + 2 + 10 = 17 bytes.
    // curl_slist_append copies the text, so the buffer can go at the end of the pass.
    crypto::SecretBuffer line(h.name.size() + 2 + h.value.size());
    std::copy(h.name.begin(), h.name.end(), line.data());
    line.data()[h.name.size()] = ':';
    line.data()[h.name.size() + 1] = ' ';
    std::copy(h.value.data(), h.value.data() + h.value.size(), line.data() + h.name.size() + 2);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (header_list_ == nullptr) return http_failure("transport", "The request headers could not be built.");

  const bool loopback = check_url(request.url).has_value() && request.url.rfind("http://", 0) == 0;
  bool fine = true;
  // After the first refused option the short circuit skips the rest, and one test of fine at the
  // end reports it.
  auto set = [&](CURLoption option, auto value) { fine = fine && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, header_list_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  // A loopback endpoint is never reached through a proxy; other hosts follow the *_proxy
  // environment, which curl reads itself.
  if (loopback) set(CURLOPT_NOPROXY, "*");
  if (!request.pinned_address.empty()) {
    resolve_list_ = curl_slist_append(nullptr, request.pinned_address.c_str());
    set(CURLOPT_RESOLVE, resolve_list_);
  }
  for (const auto& entry : request.connect_to) connect_list_ = curl_slist_append(connect_list_, entry.c_str());
  if (connect_list_ != nullptr) set(CURLOPT_CONNECT_TO, connect_list_);
  if (!request.ca_file.empty()) set(CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_POSTFIELDS, body_.data());
    // Changes only the verb: a PUT still sends its body through the POST options set above.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!fine) return http_failure("transport", "The HTTP client refused an option.");
  return ok();
}

// Called before the transfer starts. A cancel in that gap sets the flag, and the driver ends the
// transfer on its first pass.
void Transfer::watch(const async::CancellationToken& token) {
  registration_ = token.on_cancel([this] { request_stop(); });
}

void Transfer::request_stop() noexcept {
  // The flag is set before the wake-up, so the woken driver finds it. The curl handle itself is
  // left to the driver thread, as it must not be used from two threads at once.
  stop_.store(true);
  TransferDriver::instance().wake();
}

void Transfer::release() noexcept {
  // Unlike a stop, this lets the body run to its end unread, so that the connection can stay
  // usable for a later request.
  released_.store(true);
  TransferDriver::instance().wake();
}

void Transfer::consumed(std::size_t n) noexcept {
  // fetch_sub returns the old count, so the driver is woken only by the read that crosses the
  // mark: from 1.2 MiB down to 0.7 MiB wakes it, from 0.7 MiB down to 0.3 MiB does not.
  const std::size_t before = buffered_.fetch_sub(n);
  if (before >= kLowWater && before - n < kLowWater) TransferDriver::instance().wake();
}

// The clocks start when the driver takes the transfer, so time spent waiting to be picked up
// doesn't count against the time-outs.
void Transfer::begin(Clock::time_point now) noexcept {
  started_ = now;
  last_data_ = now;
}

void Transfer::resume_if_drained() noexcept {
  // A released transfer resumes whatever is still buffered, because nobody may be left to drain
  // it.
  if (!paused_ || (buffered_.load() >= kLowWater && !released_.load())) return;
  // Cleared before the curl call, which can run on_body at once and set it again; clearing it
  // afterwards would lose that new pause. last_data_ is renewed so that the pause doesn't count as
  // a stalled body.
  paused_ = false;
  last_data_ = Clock::now();
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

// on_body ends a transfer by returning 0, which curl reports as a plain write error. The flags are
// therefore asked first to give the real cause. A transfer that finished well stays a success even
// if a stop came late.
std::optional<Error> Transfer::outcome(CURLcode code) const {
  if (code == CURLE_OK) return std::nullopt;
  if (stop_.load()) return cancelled_error();
  if (too_large_) return http_failure("body_too_large", "The response body is larger than allowed.");
  return transport_failure(code);
}

// curl calls this once per header line on the driver thread. Any return other than n makes curl
// abort the transfer.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t->headers_done_) return n;  // trailers
  const std::string_view line = trim(std::string_view(data, n));
  try {
    // A status line opens a new block, so headers gathered from an earlier one are dropped.
    if (line.rfind("HTTP/", 0) == 0) {
      t->pending_headers_.clear();
      return n;
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return n;
      // Splits at the first colon, so a value may hold more of them. "Content-Type: text/plain" is
      // stored as "content-type" and "text/plain"; Response::header relies on the lower case.
      t->pending_headers_.push_back(
          Header{ascii::to_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
      return n;
    }
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim response; the final one follows
      t->pending_headers_.clear();
      return n;
    }
    // Status and headers are filled in before the piece is pushed, since the reader looks at them
    // once it has that piece. After headers_done_ this callback leaves them alone.
    t->status = static_cast<int>(code);
    t->headers = std::move(t->pending_headers_);
    t->headers_done_ = true;
    t->last_data_ = Clock::now();
    t->pieces.push(Piece{Piece::Kind::headers, {}, std::nullopt});
  } catch (...) {
    // An exception must not pass through curl's C code, so it becomes an aborted transfer.
    return 0;
  }
  return n;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t->stop_.load() || !t->headers_done_) return 0;
  if (t->released_.load()) {
    // Bytes after a release are thrown away but still counted. With 250000 dropped, a further
    // 16384 makes 266384, above the limit of 262144, and the transfer is aborted.
    t->dropped_ += n;
    t->last_data_ = Clock::now();
    return t->dropped_ > kMaxDropped ? 0 : n;
  }
  if (t->buffered_.load() > kHighWater) {
    // curl keeps these bytes and delivers them again after the resume, so they must not be pushed
    // or counted yet. The test comes before the push, so the buffer can pass the mark by one
    // delivery.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Compares with the room left rather than adding, so the sum can't overflow. With a maximum of
  // 100 and 90 received, 10 more bytes pass and 11 fail.
  if (n > t->max_body_ - std::min(t->received_, t->max_body_)) {
    t->too_large_ = true;
    return 0;
  }
  try {
    t->pieces.push(Piece{Piece::Kind::data, std::string(data, n), std::nullopt});
  } catch (...) {
    return 0;
  }
  t->received_ += n;
  t->buffered_.fetch_add(n);
  t->last_data_ = Clock::now();
  return n;
}

// Asked by the driver on each pass. A total time-out of zero means none, but the header and idle
// time-outs have no such off value: zero there ends the transfer at once.
std::optional<Error> Transfer::step_timeouts(Clock::time_point now) {
  if (released_.load()) {
    // The grace period runs from the first pass that notices the release, not from the call to
    // release().
    if (!released_at_) released_at_ = now;
    if (now - *released_at_ >= kReleaseGrace) return cancelled_error();
  }
  if (total_timeout_.count() > 0 && now - started_ >= total_timeout_) return timeout_failure(Phase::whole_request);
  if (!headers_done_) {
    if (now - started_ >= header_timeout_) return timeout_failure(Phase::response_headers);
    return std::nullopt;
  }
  // A paused transfer is waiting for its reader, so silence then is not the provider's stall.
  if (!paused_ && now - last_data_ >= idle_timeout_) return timeout_failure(Phase::response_read);
  return std::nullopt;
}

// Mirrors the limits in step_timeouts, so a new limit belongs in both. With a 30 s header time-out
// and 29.95 s gone, the driver sleeps at most 50 ms instead of the usual 100 ms.
Transfer::Clock::time_point Transfer::next_deadline(Clock::time_point now) const {
  auto deadline = now + kMaxPoll;
  if (released_at_) deadline = std::min(deadline, *released_at_ + kReleaseGrace);
  if (total_timeout_.count() > 0) deadline = std::min(deadline, started_ + total_timeout_);
  if (!headers_done_) deadline = std::min(deadline, started_ + header_timeout_);
  if (headers_done_ && !paused_) deadline = std::min(deadline, last_data_ + idle_timeout_);
  return deadline;
}

// A handle that was added to the multi handle must be removed from it before this call. The end
// piece is queued behind the data already pushed, so the reader gets that data before any failure.
void Transfer::finish(std::optional<Error> failure) noexcept {
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (!failure && !headers_done_) failure.emplace(transport_error("The response ended without headers."));
  pieces.push(Piece{Piece::Kind::end, {}, std::move(failure)});
  pieces.close();
}

// ---------------------------------------------------------------------------------------------
// Reading side

namespace {

// Takes the next piece; a cancelled token stops the transfer.
async::Task<Result<Piece>> take(std::shared_ptr<Transfer> t, async::CancellationToken token) {
  auto got = co_await t->pieces.pop(token);
  if (got.status == async::ReceiveStatus::cancelled) {
    t->request_stop();
    co_return cancelled_error();
  }
  if (!got) co_return http_failure("transport", "The response ended without an end.");
  co_return std::move(*got.item);
}

// An empty optional marks the end of the body. The ending is remembered, so later calls give the
// same end or error again without touching the closed queue.
async::Task<Result<std::optional<std::string>>> next_of(std::shared_ptr<Transfer> t,
                                                        async::CancellationToken token) {
  if (t->ended) {
    if (t->end_error) co_return *t->end_error;
    co_return std::optional<std::string>{};
  }
  KOVRA_CO_TRY(Piece piece, co_await take(t, token));
  if (piece.kind == Piece::Kind::data) {
    // Reported as soon as the piece is taken, as this is what lets a paused transfer go on.
    t->consumed(piece.bytes.size());
    co_return std::optional<std::string>(std::move(piece.bytes));
  }
  // open has already taken the headers piece, so anything but data here is the end piece.
  t->ended = true;
  if (piece.error) t->end_error.emplace(std::move(*piece.error));
  if (t->end_error) co_return *t->end_error;
  co_return std::optional<std::string>{};
}

// The limit caps what is kept, not what is read: with limit 5, "abc" and "defg" give "abcde" and
// reading goes on to the end. If the body fails midway, the error is returned and the collected
// text is lost.
async::Task<Result<std::string>> rest_of(std::shared_ptr<Transfer> t, std::size_t limit,
                                         async::CancellationToken token) {
  std::string out;
  while (true) {
    KOVRA_CO_TRY(std::optional<std::string> chunk, co_await next_of(t, token));
    if (!chunk) break;
    if (out.size() < limit) out.append(*chunk, 0, std::min(chunk->size(), limit - out.size()));
  }
  co_return out;
}


}  // namespace

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
// The driver holds the transfer until it ended; a response given up before that, and not
// released, stops it.
Response::~Response() {
  // transfer_ is null in a response that was moved from, as happens when open returns its own.
  if (transfer_ && !transfer_->ended && !transfer_->released()) transfer_->request_stop();
}

int Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

// Names are compared exactly and stored in lower case, so ask for "content-type". With repeated
// headers the first one wins. The view points into the transfer's headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

async::Task<Result<std::optional<std::string>>> Response::next(async::CancellationToken token) {
  // The task gets its own shared pointer, so the transfer outlives the response object if need be.
  return next_of(transfer_, std::move(token));
}

async::Task<Result<std::string>> Response::read_rest(std::size_t limit, async::CancellationToken token) {
  return rest_of(transfer_, limit, std::move(token));
}

void Response::close() {
  if (transfer_) transfer_->request_stop();
}

// Has to come before the response is destroyed, or the destructor stops the transfer instead.
void Response::release() {
  if (transfer_ && !transfer_->ended) transfer_->release();
}

// Completes once the final headers are in, so status() and headers() are filled on every response
// it returns; the body is then read through next or read_rest.
async::Task<Result<Response>> open(Request request, async::CancellationToken token) {
  KOVRA_CO_TRY_VOID(check_url(request.url));
  auto transfer = std::make_shared<Transfer>();
  KOVRA_CO_TRY_VOID(transfer->setup(std::move(request)));
  transfer->watch(token);
  // Owned by the response from here, so that a task abandoned while it waits stops the transfer.
  Response response(transfer);
  KOVRA_CO_TRY_VOID(TransferDriver::instance().start(transfer));
  // The first piece is either the headers or the end of a transfer that failed before them.
  KOVRA_CO_TRY(Piece first, co_await take(transfer, token));
  if (first.kind == Piece::Kind::end) {
    // Tells the destructor of response that there is nothing left to stop.
    transfer->ended = true;
    co_return first.error ? *first.error : transport_error("The response ended without headers.");
  }
  co_return std::move(response);
}

}  // namespace kovra::agent_model::http
