#pragma once
// The ranks of one encoding's ordinary tokens, looked up by their bytes. Token bytes are views into
// the compiled-in table; the map itself holds only rank numbers.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovra::tokenizer {

using Rank = std::uint32_t;
inline constexpr Rank no_rank = UINT32_MAX;

class RankMap {
 public:
  RankMap() = default;
  // tokens[r] is the bytes of rank r; each must be distinct.
  explicit RankMap(std::vector<std::string_view> tokens);

  Rank find(std::string_view bytes) const;
  std::string_view token(Rank rank) const { return tokens_[rank]; }
  std::size_t size() const { return tokens_.size(); }

 private:
  struct Slot {
    Rank rank = no_rank;
    std::uint32_t tag = 0;
  };
  std::vector<std::string_view> tokens_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
};

}  // namespace kovra::tokenizer
