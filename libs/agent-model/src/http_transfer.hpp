#pragma once
// One running libcurl transfer, the queue through which its response reaches the reading task,
// and the one thread that drives every transfer of the process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/async/queue.hpp"

namespace kovra::agent_model::http {

struct Piece {
  enum class Kind { headers, data, end };
  Kind kind = Kind::data;
  std::string bytes;
  std::optional<Error> error;  // for `end`: the failure, or none at a clean end
};

// A transport failure of the HTTP client (kind "transport") with this message.
Error transport_error(std::string message);
// The failure of a transfer stopped by its reader or its token (kind "cancelled").
Error cancelled_error();

class Transfer {
 public:
  using Clock = std::chrono::steady_clock;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Builds the curl handle; nothing runs yet.
  Result<void> setup(Request request);
  // Stops the transfer when `token` is cancelled.
  void watch(const async::CancellationToken& token);
  // Asks the driver to stop the transfer at once, closing its connection; safe from any thread.
  void request_stop() noexcept;
  // Tells the driver the reader took `n` bytes.
  void consumed(std::size_t n) noexcept;
  // The reader wants no more of the body: the driver drops what still comes and stops the
  // transfer when the body has not ended within a short time; safe from any thread.
  void release() noexcept;
  bool released() const noexcept { return released_.load(); }

  // Driver side, on the driver's thread only.
  CURL* easy() const noexcept { return easy_; }
  void begin(Clock::time_point now) noexcept;
  bool stop_requested() const noexcept { return stop_.load(); }
  // Resumes a paused transfer once the reader has caught up.
  void resume_if_drained() noexcept;
  // The failure of a finished exchange from curl's result, or none when it succeeded.
  std::optional<Error> outcome(CURLcode code) const;
  // A released transfer that outlived its grace ends as stopped.
  std::optional<Error> step_timeouts(Clock::time_point now);
  Clock::time_point next_deadline(Clock::time_point now) const;
  // Hands the end to the reader; the easy handle is released (its connection stays pooled when
  // the exchange completed, and is closed otherwise).
  void finish(std::optional<Error> failure) noexcept;

  async::Queue<Piece> pieces;
  // Written by the driver before it queues the headers piece; read after taking it.
  int status = 0;
  std::vector<Header> headers;
  // The reader's view of the end, once it took the end piece.
  bool ended = false;
  std::optional<Error> end_error;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_list_ = nullptr;
  std::string body_;
  Milliseconds header_timeout_{};
  Milliseconds idle_timeout_{};
  Milliseconds total_timeout_{};
  std::size_t max_body_ = 0;

  // Driver-only state.
  std::vector<Header> pending_headers_;
  bool headers_done_ = false;
  bool paused_ = false;
  bool too_large_ = false;
  std::size_t received_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point last_data_{};

  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  // Driver-only: when the driver first saw the release, and what it dropped since.
  std::optional<Clock::time_point> released_at_;
  std::size_t dropped_ = 0;
  std::atomic<std::size_t> buffered_{0};
  async::CancelRegistration registration_;
};

// The thread that drives every HTTP transfer of the process through one curl multi handle, whose
// connection cache keeps provider connections open across requests, turns and runs. Started with
// the first transfer; it lives as long as the process.
class TransferDriver {
 public:
  static TransferDriver& instance();

  // Hands a set-up transfer to the driver, which keeps it until it ended.
  Result<void> start(std::shared_ptr<Transfer> transfer);
  // Makes the driver look at its transfers now (a stop, a reader that caught up).
  void wake() noexcept;

 private:
  TransferDriver() = default;
  void run() noexcept;
  void take_new(std::vector<std::shared_ptr<Transfer>>& active);
  void end(std::vector<std::shared_ptr<Transfer>>& active, std::size_t index, std::optional<Error> failure);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  bool started_ = false;
};

}  // namespace kovra::agent_model::http
