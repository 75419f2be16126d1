#pragma once
// One running libcurl transfer: the worker thread that drives it and the queue through which its
// response reaches the reading task.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Stops the worker and waits for it; the connection is closed.
  ~Transfer();

  // Builds the curl handles; nothing runs yet.
  Result<void> setup(Request request);
  // Stops the transfer when `token` is cancelled.
  void watch(const async::CancellationToken& token);
  // Starts the worker thread.
  void start();
  // Asks the worker to stop at once; safe from any thread.
  void request_stop() noexcept;
  // Tells the worker the reader took `n` bytes.
  void consumed(std::size_t n) noexcept;

  async::Queue<Piece> pieces;
  // Written by the worker before it queues the headers piece; read after taking it.
  int status = 0;
  std::vector<Header> headers;
  // The reader's view of the end, once it took the end piece.
  bool ended = false;
  std::optional<Error> end_error;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  void run() noexcept;
  std::optional<Error> step_timeouts(std::chrono::steady_clock::time_point now) const;
  std::chrono::milliseconds poll_wait(std::chrono::steady_clock::time_point now) const;
  void wake() noexcept;

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  Milliseconds header_timeout_{};
  Milliseconds idle_timeout_{};
  Milliseconds total_timeout_{};
  std::size_t max_body_ = 0;

  // Worker-only state.
  std::vector<Header> pending_headers_;
  bool headers_done_ = false;
  bool paused_ = false;
  bool too_large_ = false;
  std::size_t received_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point last_data_{};

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> buffered_{0};
  std::mutex wake_mutex_;
  bool wake_open_ = false;  // multi_ may be woken
  async::CancelRegistration registration_;
  std::thread worker_;
};

}  // namespace kovra::agent_model::http
