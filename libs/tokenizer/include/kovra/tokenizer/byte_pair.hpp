#pragma once
// Byte-pair merging of one pre-tokenised piece: repeatedly join the adjacent pair whose joined
// bytes have the lowest rank, the leftmost pair among equals, until no joined pair has a rank.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kovra/tokenizer/rank_map.hpp"

namespace kovra::tokenizer {

// Each fills `starts` with the byte offsets where the merged parts begin, followed by the piece's
// length. `merge_scan` rescans every pair after each join (fast for short pieces); `merge_heap`
// keeps the pairs in a heap, so a piece of thousands of bytes (a long run of spaces) stays
// O(n log n). Both give the same parts; `merge` picks one by the piece's length.
void merge_scan(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts);
void merge_heap(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts);
void merge(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts);

}  // namespace kovra::tokenizer
