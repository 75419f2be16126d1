// The one thread that drives every HTTP transfer. All transfers share one curl multi handle, so a
// finished exchange leaves its connection in the handle's cache and the next request to the same
// provider reuses it (no new TCP connect, no new TLS handshake). Each transfer's own time-outs,
// pauses and stop requests are looked at on every pass.

#include <algorithm>
#include <thread>

#include "http_transfer.hpp"

namespace kovra::agent_model::http {

TransferDriver& TransferDriver::instance() {
  // Never destroyed: the thread may still be waiting when the program exits.
  static TransferDriver* const driver = new TransferDriver();
  return *driver;
}

Result<void> TransferDriver::start(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      multi_ = curl_multi_init();
      if (multi_ == nullptr) return transport_error("The HTTP client could not be initialised.");
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    incoming_.push_back(std::move(transfer));
  }
  arrived_.notify_one();
  wake();
  return ok();
}

void TransferDriver::wake() noexcept {
  std::lock_guard lock(mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

// Waits while there is nothing to drive, then adds the transfers handed over since the last pass.
void TransferDriver::take_new(std::vector<std::shared_ptr<Transfer>>& active) {
  std::vector<std::shared_ptr<Transfer>> arrived;
  {
    std::unique_lock lock(mutex_);
    if (active.empty()) arrived_.wait(lock, [&] { return !incoming_.empty(); });
    arrived.swap(incoming_);
  }
  const auto now = Transfer::Clock::now();
  for (auto& t : arrived) {
    t->begin(now);
    if (curl_multi_add_handle(multi_, t->easy()) != CURLM_OK) {
      t->finish(transport_error("The HTTP client could not start the request."));
      continue;
    }
    active.push_back(std::move(t));
  }
}

void TransferDriver::end(std::vector<std::shared_ptr<Transfer>>& active, std::size_t index,
                         std::optional<Error> failure) {
  std::shared_ptr<Transfer> t = std::move(active[index]);
  active.erase(active.begin() + static_cast<std::ptrdiff_t>(index));
  // Removing a handle whose exchange did not complete closes its connection.
  curl_multi_remove_handle(multi_, t->easy());
  t->finish(std::move(failure));
}

void TransferDriver::run() noexcept {
  std::vector<std::shared_ptr<Transfer>> active;
  for (;;) {
    take_new(active);
    for (std::size_t i = active.size(); i-- > 0;) {
      if (active[i]->stop_requested()) {
        end(active, i, cancelled_error());
      } else {
        active[i]->resume_if_drained();
      }
    }
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      while (!active.empty()) {
        end(active, active.size() - 1, transport_error("The HTTP client failed while running the request."));
      }
      continue;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message does not outlive the handle's removal.
      CURL* const easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      const auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy() == easy; });
      if (it == active.end()) continue;
      const auto index = static_cast<std::size_t>(it - active.begin());
      end(active, index, active[index]->outcome(code));
    }
    const auto now = Transfer::Clock::now();
    auto wake_at = Transfer::Clock::time_point::max();
    for (std::size_t i = active.size(); i-- > 0;) {
      if (auto failure = active[i]->step_timeouts(now)) {
        end(active, i, std::move(failure));
        continue;
      }
      wake_at = std::min(wake_at, active[i]->next_deadline(now));
    }
    if (active.empty()) continue;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wake_at - now, Transfer::Clock::duration::zero()));
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace kovra::agent_model::http
