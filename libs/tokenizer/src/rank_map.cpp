// Open addressing over rank numbers: a slot keeps a rank and 32 bits of its key's hash, so a probe
// compares bytes only when the hash bits agree.
#include "kovra/tokenizer/rank_map.hpp"

#include <bit>
#include <cstring>

namespace kovra::tokenizer {
namespace {

std::uint64_t load(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

// Declared inline so that a lookup hashes in place: at -O2 g++ keeps a function with loops that is
// called from two places as a call, which costs a lookup about a tenth of its instructions.
inline std::uint64_t hash_bytes(std::string_view bytes) {
  std::uint64_t h = 0xC2B2AE3D27D4EB4Full ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) h = mix(h, load(bytes.data() + i, 8));
  if (i < bytes.size()) h = mix(h, load(bytes.data() + i, bytes.size() - i));
  return mix(h, 0x165667B19E3779F9ull);
}

}  // namespace

RankMap::RankMap(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {
  const std::size_t capacity = std::bit_ceil(tokens_.size() * 2 + 2);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (Rank r = 0; r < tokens_.size(); ++r) {
    const std::uint64_t h = hash_bytes(tokens_[r]);
    std::uint64_t i = h & mask_;
    while (slots_[i].rank != no_rank) i = (i + 1) & mask_;
    slots_[i] = Slot{r, static_cast<std::uint32_t>(h >> 32)};
  }
}

Rank RankMap::find(std::string_view bytes) const {
  if (slots_.empty()) return no_rank;
  const std::uint64_t h = hash_bytes(bytes);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.rank == no_rank) return no_rank;
    if (slot.tag == tag && tokens_[slot.rank] == bytes) return slot.rank;
  }
}

}  // namespace kovra::tokenizer
