#pragma once
// The update gate: methods that start or feed work hold a shared permit while they run, and the
// busy check of the update guard only tries the exclusive side, so an install is never prepared
// under a starting run. Permits are counts, not thread-bound locks: a permit taken on one thread
// may be released on another, as a request task resumes wherever it is scheduled.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::runtime::services {

class UpdateGate {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(UpdateGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void release();

   private:
    UpdateGate* gate_ = nullptr;
  };

  // A shared permit; the exclusive side is only ever held for a moment, so this never waits long.
  Permit shared();
  // The exclusive side when no shared permit is out; an empty permit otherwise.
  Permit try_exclusive();

  std::atomic<bool> installing{false};
  std::atomic<bool> desktop_update_required{false};

  // Run starts deferred until an install is released.
  std::mutex deferred_lock;
  std::vector<std::string> deferred_run_starts;

 private:

  std::mutex lock_;
  std::size_t shared_ = 0;
  bool exclusive_ = false;
  friend class Permit;
};

}  // namespace kovra::runtime::services
