#pragma once
// Ranking of a history search: the candidate documents the full-text statements and the plain
// scan return are merged by document id, scored by how much of the query they cover, ordered,
// thinned of overlapping pieces of one field, and frozen under an id that names the result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_history/search_request.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_history::engine {

inline constexpr std::size_t kCandidateRows = 2500;
inline constexpr std::uint32_t kFullCoverage = 1000;
inline constexpr std::uint64_t kNearDuplicateChars = 4096;

struct Candidate {
  std::int64_t id = 0;
  std::int64_t sequence = 0;
  std::string pointer;
  std::uint64_t start = 0;  // characters
  std::string text;
  std::string source_hash;
  std::optional<std::string> output_ref;
  double score = 0.0;              // bm25, lower is better; 0.0 for scanned rows
  std::uint32_t term_coverage = 0;  // thousandths of the query the text covers
};

class Collector {
 public:
  explicit Collector(const Request& request) : request_(&request) {}

  // Rows of one full-text statement for `query`; fails "history_cancelled" when the token is set
  // (rows merged before stay).
  Result<void> ranked(std::string_view query, std::vector<Candidate> rows, const async::CancellationToken& token);
  // Rows of the plain scan: only texts that contain the query, and only ids not yet found.
  void scanned(std::string_view query, std::vector<Candidate> rows);
  // The ranked candidates, and `coverage` with `candidate_limit_reached` and `exhaustive` set.
  std::pair<std::vector<Candidate>, json::Object> finish(json::Object coverage) &&;

 private:
  void merge(Candidate row);

  const Request* request_;
  std::map<std::int64_t, Candidate> candidates_;
  bool limit_reached_ = false;
};

// Orders doubles by IEEE 754 totalOrder: -NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN.
bool total_order_less(double a, double b) noexcept;

std::string frozen_id(std::string_view scope, const Request& request, std::int64_t epoch,
                      const std::vector<Candidate>& ranked, std::int64_t indexed_through,
                      const json::Object& coverage);

}  // namespace kovra::agent_history::engine
