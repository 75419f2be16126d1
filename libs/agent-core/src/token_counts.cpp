// The process-wide memory of token counts, keyed by encoding and text.
#include "kovra/agent_core/token_counts.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "kovra/tokenizer/encoding.hpp"

namespace kovra::agent_core::budget {
namespace {

// Short texts cost less to count than to remember.
constexpr std::size_t kShortestRemembered = 32;
constexpr std::size_t kMaxRememberedBytes = std::size_t{32} << 20;

struct Memory {
  std::mutex mutex;
  std::unordered_map<const tokenizer::Encoding*, std::unordered_map<std::string, std::uint64_t>> counts;
  std::size_t bytes = 0;
};

Memory& memory() {
  static Memory m;
  return m;
}

}  // namespace

std::uint64_t counted(const tokenizer::Encoding& encoding, std::string_view text) {
  if (text.size() < kShortestRemembered || text.size() > kMaxRememberedBytes / 4) return encoding.count(text);
  Memory& m = memory();
  {
    std::lock_guard lock(m.mutex);
    const auto& known = m.counts[&encoding];
    if (auto it = known.find(std::string(text)); it != known.end()) return it->second;
  }
  const std::uint64_t n = encoding.count(text);
  std::lock_guard lock(m.mutex);
  if (m.bytes + text.size() > kMaxRememberedBytes) {
    m.counts.clear();
    m.bytes = 0;
  }
  if (m.counts[&encoding].emplace(std::string(text), n).second) m.bytes += text.size();
  return n;
}

}  // namespace kovra::agent_core::budget
