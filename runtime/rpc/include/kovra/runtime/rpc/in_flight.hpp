#pragma once
// The requests the stdio loop admitted whose replies have not gone out yet, and the bound on them.
// The loop stops reading input while too many requests, or too many bytes of their lines, wait for
// replies, and goes on as replies leave: a client that writes requests faster than they are
// served is slowed to the pace of the replies instead of growing the runtime's memory without end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace kovra::runtime::rpc {

struct InFlightLimits {
  std::size_t requests = 1024;
  std::size_t bytes = 64 * 1024 * 1024;  // of the request lines
};

class InFlight;

// One admitted request's place in the bound, given back when its reply has gone out or, should
// its task be dropped before that, when the ticket goes with the task.
class InFlightTicket {
 public:
  InFlightTicket() = default;
  InFlightTicket(std::shared_ptr<InFlight> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
  InFlightTicket(InFlightTicket&& other) noexcept : owner_(std::move(other.owner_)), bytes_(other.bytes_) {}
  InFlightTicket& operator=(InFlightTicket&& other) noexcept;
  InFlightTicket(const InFlightTicket&) = delete;
  InFlightTicket& operator=(const InFlightTicket&) = delete;
  ~InFlightTicket() { release(); }

  void release();

 private:
  std::shared_ptr<InFlight> owner_;
  std::size_t bytes_ = 0;
};

class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  explicit InFlight(InFlightLimits limits = {}) : limits_(limits) {}

  // Waits while the requests awaiting replies, or the bytes of their lines, are at their limit.
  // Whatever line comes next is admitted, however long: a line is never held back for its size.
  void wait_for_room();
  // The place of a request whose line was `bytes` long, from now until its reply has gone out.
  InFlightTicket admit(std::size_t bytes);
  // Waits at most `limit` until no request awaits its reply; true when none does.
  bool wait_idle(std::chrono::milliseconds limit);

  std::size_t requests() const;

 private:
  friend class InFlightTicket;
  void end(std::size_t bytes);
  bool full() const { return requests_ >= limits_.requests || bytes_ >= limits_.bytes; }

  const InFlightLimits limits_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace kovra::runtime::rpc
