// The process-wide memory of token counts, keyed by encoding and text, and the numbers of the
// counting rules.
#include "kovra/agent_core/token_counts.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kovra/tokenizer/encoding.hpp"

namespace kovra::agent_core::budget {
namespace {

// Short texts cost less to count than to remember. What an entry takes beside its text (the map's
// node and bucket, the text's own block) is counted too: a history of short messages is as much
// entries as text. The counts of a long conversation's messages fit many times over; what fills
// the memory is texts seen once (each run's envelope of original requests), and those go with
// everything else at the bound.
constexpr std::size_t kShortestRemembered = 32;
constexpr std::size_t kMaxRememberedBytes = std::size_t{8} << 20;
constexpr std::size_t kEntryBytes = 96;

// Looked up by the counted text itself, without a copy of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Counts = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

struct Memory {
  std::mutex mutex;
  std::unordered_map<const tokenizer::Encoding*, Counts> counts;
  std::size_t bytes = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

// Rule 1 is four characters per token; rule i + 2 is the encoding in slot i.
std::array<std::atomic<const tokenizer::Encoding*>, 254>& rules() {
  static std::array<std::atomic<const tokenizer::Encoding*>, 254> slots{};
  return slots;
}

}  // namespace

std::uint64_t counted(const tokenizer::Encoding& encoding, std::string_view text) {
  if (text.size() < kShortestRemembered || text.size() > kMaxRememberedBytes / 4) return encoding.count(text);
  Memory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    const auto& known = m.counts[&encoding];
    if (auto it = known.find(text); it != known.end()) return it->second;
  }
  const std::uint64_t n = encoding.count(text);
  std::lock_guard lock(m.mutex);
  if (m.bytes + text.size() + kEntryBytes > kMaxRememberedBytes) {
    m.counts.clear();
    m.bytes = 0;
  }
  if (m.counts[&encoding].emplace(std::string(text), n).second) m.bytes += text.size() + kEntryBytes;
  return n;
}

std::uint8_t counting_rule(const tokenizer::Encoding* encoding) {
  if (encoding == nullptr) return 1;
  auto& slots = rules();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const tokenizer::Encoding* held = slots[i].load(std::memory_order_acquire);
    if (held == nullptr) {
      if (!slots[i].compare_exchange_strong(held, encoding, std::memory_order_acq_rel)) {
        if (held != encoding) continue;  // another encoding took the slot first
      }
      return static_cast<std::uint8_t>(i + 2);
    }
    if (held == encoding) return static_cast<std::uint8_t>(i + 2);
  }
  return 0;
}

}  // namespace kovra::agent_core::budget
