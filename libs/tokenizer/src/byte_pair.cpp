// The merge order of tiktoken: the lowest-ranked adjacent pair first, the leftmost among equals.
#include "kovra/tokenizer/byte_pair.hpp"

#include <queue>
#include <tuple>

namespace kovra::tokenizer {
namespace {

// Pieces longer than this are merged through the heap.
constexpr std::size_t scan_limit = 192;

}  // namespace

void merge_scan(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts) {
  struct Part {
    std::uint32_t start;
    Rank pair;  // rank of this part joined with the next one
  };
  const auto n = static_cast<std::uint32_t>(piece.size());
  std::vector<Part> parts;
  parts.reserve(n + 1);
  for (std::uint32_t i = 0; i < n; ++i) parts.push_back(Part{i, no_rank});
  parts.push_back(Part{n, no_rank});
  // parts[i].pair spans parts[i] and parts[i + 1], so from parts[i].start to parts[i + 2].start.
  auto pair_rank = [&](std::size_t i) {
    if (i + 2 >= parts.size()) return no_rank;
    return ranks.find(piece.substr(parts[i].start, parts[i + 2].start - parts[i].start));
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parts[i].pair = pair_rank(i);
  while (parts.size() > 2) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      if (parts[i].pair < parts[best].pair) best = i;
    }
    if (parts[best].pair == no_rank) break;
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    parts[best].pair = pair_rank(best);
    if (best > 0) parts[best - 1].pair = pair_rank(best - 1);
  }
  starts.clear();
  for (const Part& p : parts) starts.push_back(p.start);
}

void merge_heap(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts) {
  const auto n = static_cast<std::uint32_t>(piece.size());
  // A part is identified by its start; end[s] is its end, prev[s] the start of the part before.
  std::vector<std::uint32_t> end(n), prev(n);
  std::vector<bool> alive(n, true);
  for (std::uint32_t i = 0; i < n; ++i) {
    end[i] = i + 1;
    prev[i] = i == 0 ? 0 : i - 1;
  }
  // (rank, left start, end of the pair): the heap's top is the lowest rank, leftmost among equals.
  using Entry = std::tuple<Rank, std::uint32_t, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  auto push_pair = [&](std::uint32_t s) {
    if (end[s] >= n) return;
    const std::uint32_t pair_end = end[end[s]];
    const Rank r = ranks.find(piece.substr(s, pair_end - s));
    if (r != no_rank) heap.emplace(r, s, pair_end);
  };
  for (std::uint32_t i = 0; i < n; ++i) push_pair(i);
  while (!heap.empty()) {
    const auto [rank, s, pair_end] = heap.top();
    heap.pop();
    // Parts only grow, so an entry is current exactly when both of its parts are unchanged.
    if (!alive[s] || end[s] >= n || end[end[s]] != pair_end) continue;
    const std::uint32_t mid = end[s];
    alive[mid] = false;
    end[s] = pair_end;
    if (pair_end < n) prev[pair_end] = s;
    push_pair(s);
    if (s > 0) push_pair(prev[s]);
  }
  starts.clear();
  for (std::uint32_t s = 0; s < n; s = end[s]) starts.push_back(s);
  starts.push_back(n);
}

void merge(std::string_view piece, const RankMap& ranks, std::vector<std::uint32_t>& starts) {
  if (piece.size() > scan_limit) return merge_heap(piece, ranks, starts);
  merge_scan(piece, ranks, starts);
}

}  // namespace kovra::tokenizer
