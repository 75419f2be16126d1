// Merging, ranking and freezing the candidates of one history search.

#include "kovra/agent_history/search_ranking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>

#include "kovra/agent_history/documents.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_history::engine {
namespace {

// Multiplying before dividing keeps the fraction: two of three terms give 2 * kFullCoverage / 3,
// rounded down. Terms match as substrings, so "art" is found in "start". With no terms the divisor
// becomes 1 and the result is 0.
std::uint32_t covered_terms(const std::vector<std::string>& terms, std::string_view folded) {
  std::uint64_t hits = 0;
  for (const auto& term : terms) {
    if (folded.find(term) != std::string_view::npos) ++hits;
  }
  const std::uint64_t n = std::max<std::uint64_t>(terms.size(), 1);
  return static_cast<std::uint32_t>(hits * kFullCoverage / n);
}

// Higher coverage wins, then the lower score, the later sequence and the smaller id. Scores go
// through total_order_less because a plain `<` with a NaN would break the strict ordering that
// sorting requires.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.term_coverage != b.term_coverage) return a.term_coverage > b.term_coverage;
  if (total_order_less(a.score, b.score)) return true;
  if (total_order_less(b.score, a.score)) return false;
  if (a.sequence != b.sequence) return a.sequence > b.sequence;
  return a.id < b.id;
}

// Keeps the best ranked of the pieces of one field whose starts lie closer than one document.
std::vector<Candidate> without_near_duplicates(std::vector<Candidate> sorted) {
  using Field = std::tuple<std::int64_t, std::string, std::optional<std::string>>;
  std::map<Field, std::vector<std::uint64_t>> kept_starts;
  std::vector<Candidate> out;
  // The input must be in rank order, since the first piece seen of a neighbourhood is the one that
  // stays. Only kept pieces block others: with a threshold D and starts 0, 0.6D and 1.2D in that
  // order, the second is dropped and the third stays.
  for (auto& candidate : sorted) {
    auto& starts = kept_starts[Field(candidate.sequence, candidate.pointer, candidate.output_ref)];
    const bool near = std::any_of(starts.begin(), starts.end(), [&](std::uint64_t start) {
      const auto distance = start > candidate.start ? start - candidate.start : candidate.start - start;
      return distance < kNearDuplicateChars;
    });
    if (near) continue;
    starts.push_back(candidate.start);
    out.push_back(std::move(candidate));
  }
  return out;
}

// A count that is missing or not an integer is taken as no unavailable sources.
bool has_unavailable_sources(const json::Object& coverage) {
  const auto* value = coverage.if_contains("unavailable_sources");
  if (value == nullptr) return false;
  if (value->is_int64()) return value->as_int64() != 0;
  if (value->is_uint64()) return value->as_uint64() != 0;
  return false;
}

}  // namespace

// Maps the bits to unsigned keys that sort like the numbers. Negatives are inverted, so larger
// magnitudes come lower, and the rest get the top bit, which puts them above. Thus -2.0 gets
// 0x3FFF..., -1.0 gets 0x400F... and 0.0 gets 0x8000..., with -0.0 just below 0.0. NaNs get a
// fixed place too.
bool total_order_less(double a, double b) noexcept {
  const auto key = [](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  };
  return key(a) < key(b);
}

void Collector::merge(Candidate row) {
  // The row is copied in, not moved, because the code below still reads it when the id is already
  // present.
  auto [at, inserted] = candidates_.try_emplace(row.id, row);
  if (inserted) return;
  auto& kept = at->second;
  kept.term_coverage = std::max(kept.term_coverage, row.term_coverage);
  if (std::isnan(row.score)) return;
  // Coverage and score are improved independently, so they may come from different rows. Lower
  // scores are better: -5.0 replaces -3.0. A number replaces a NaN, but never the other way round.
  if (std::isnan(kept.score) || row.score < kept.score) kept.score = row.score;
}

Result<void> Collector::ranked(std::string_view query, std::vector<Candidate> rows,
                               const async::CancellationToken& token) {
  // A row beyond kCandidateRows is only a sign that more matches exist. It is not examined, and
  // finish then reports the result as not exhaustive.
  if (rows.size() > kCandidateRows) limit_reached_ = true;
  const auto terms = term_variants(query);
  const auto folded_query = fold(query);
  const std::size_t n = std::min(rows.size(), kCandidateRows);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows merged before the cancellation stay in the collector.
    if (token.is_cancelled()) return Error::coded(kCancelled);
    auto& row = rows[i];
    const auto folded = fold(row.text);
    if (request_->mode == kModeLiteral) {
      // Literal mode checks the folded text again and drops rows that do not contain the whole
      // query. The other modes keep the row whatever the text holds.
      if (folded.find(folded_query) == std::string::npos) continue;
      row.term_coverage = kFullCoverage;
    } else if (request_->mode == kModeTerms) {
      row.term_coverage = covered_terms(terms, folded);
    } else {
      row.term_coverage = kFullCoverage;
    }
    merge(std::move(row));
  }
  return {};
}

void Collector::scanned(std::string_view query, std::vector<Candidate> rows) {
  if (rows.size() > kCandidateRows) limit_reached_ = true;
  const auto folded_query = fold(query);
  const std::size_t n = std::min(rows.size(), kCandidateRows);
  for (std::size_t i = 0; i < n; ++i) {
    auto& row = rows[i];
    // A candidate already collected keeps its score and coverage, and skipping it here also saves
    // folding its text.
    if (candidates_.contains(row.id)) continue;
    if (fold(row.text).find(folded_query) == std::string::npos) continue;
    row.term_coverage = kFullCoverage;
    candidates_.emplace(row.id, std::move(row));
  }
}

// Callable only on an rvalue, as it moves the candidates out and leaves the collector empty.
std::pair<std::vector<Candidate>, json::Object> Collector::finish(json::Object coverage) && {
  std::vector<Candidate> sorted;
  sorted.reserve(candidates_.size());
  for (auto& [id, candidate] : candidates_) sorted.push_back(std::move(candidate));
  candidates_.clear();
  std::stable_sort(sorted.begin(), sorted.end(), ranks_before);
  auto kept = without_near_duplicates(std::move(sorted));
  bool limit_reached = limit_reached_;
  // The cap comes after near duplicates are removed, so they do not take places from other hits.
  if (kept.size() > kCandidateRows) {
    kept.resize(kCandidateRows);
    limit_reached = true;
  }
  const auto* complete = coverage.if_contains("complete");
  // A missing or non-boolean "complete" counts as incomplete, so the result claims to be
  // exhaustive only on positive evidence.
  const bool exhaustive =
      !limit_reached && complete != nullptr && complete->is_bool() && complete->get_bool() &&
      !has_unavailable_sources(coverage);
  coverage["candidate_limit_reached"] = limit_reached;
  coverage["exhaustive"] = exhaustive;
  return {std::move(kept), std::move(coverage)};
}

// The same scope, request, epoch, ranked ids and coverage give the same id, which lets store
// recognise a result that is already frozen. The order of the ids matters, and the commas keep
// 1,23 apart from 12,3.
std::string frozen_id(std::string_view scope, const Request& request, std::int64_t epoch,
                      const std::vector<Candidate>& ranked, std::int64_t indexed_through,
                      const json::Object& coverage) {
  std::string result_text;
  result_text.append(scope).append(":").append(request.fingerprint()).append(":").append(std::to_string(epoch));
  result_text.append(":");
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i > 0) result_text.append(",");
    result_text.append(std::to_string(ranked[i].id));
  }
  std::string frozen = sha256_hex(result_text);
  frozen.append(":").append(std::to_string(indexed_through)).append(":").append(json::to_string(coverage));
  return sha256_hex(frozen);
}

}  // namespace kovra::agent_history::engine
