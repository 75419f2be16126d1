// The shared state of an immutable text and what is worked out once from its bytes.
#include "kovra/base/shared_text.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra {

struct SharedText::State {
  explicit State(std::string t) : text(std::move(t)) {}

  static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

  const std::string text;
  mutable std::once_flag digest_once;
  mutable std::string digest;
  mutable std::atomic<std::uint64_t> escaped{kUnknown};
};

SharedText::SharedText(std::string text) {
  if (text.empty()) return;
  auto state = std::make_shared<const State>(std::move(text));
  view_ = state->text;
  state_ = std::move(state);
}

const std::string& SharedText::sha256_hex() const {
  static const std::string empty = kovra::sha256_hex("");
  if (!state_) return empty;
  std::call_once(state_->digest_once, [this] { state_->digest = kovra::sha256_hex(state_->text); });
  return state_->digest;
}

std::uint64_t SharedText::escaped_size() const {
  if (!state_) return 0;
  std::uint64_t n = state_->escaped.load(std::memory_order_relaxed);
  if (n != State::kUnknown) return n;
  // Two threads may both count; they store the same figure.
  n = json::escaped_size(state_->text);
  state_->escaped.store(n, std::memory_order_relaxed);
  return n;
}

}  // namespace kovra
