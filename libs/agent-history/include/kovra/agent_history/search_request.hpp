#pragma once
// A history search as the agent asked for it: the conversation_search arguments read into a
// request, the fingerprint that ties cursors to that request, the folded form in which texts are
// compared, and the variants of one query text that the full-text statements are built from.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_history::engine {

inline constexpr std::string_view kInvalidQuery = "history_invalid_query";
inline constexpr std::string_view kModeTerms = "terms";
inline constexpr std::string_view kModeLiteral = "literal";
inline constexpr std::uint64_t kDefaultLimit = 10;
// The last element of every fingerprint: changing how requests are read changes every fingerprint.
inline constexpr std::int64_t kFingerprintVersion = 3;
inline constexpr std::size_t kTrigramChars = 3;

struct Request {
  std::vector<std::string> queries;  // trimmed, NFC, never empty
  std::string mode = std::string(kModeTerms);
  std::int64_t after_sequence = 0;
  std::int64_t before_sequence = std::numeric_limits<std::int64_t>::max();
  std::uint64_t limit = kDefaultLimit;

  // Checks the arguments against the conversation_search schema (its failure comes back
  // unchanged) and reads them; "history_invalid_query" for a query that is only white space.
  static Result<Request> parse(const json::Value& arguments);

  // SHA-256 hex of the compact JSON [queries, mode, after, before, limit, 3].
  std::string fingerprint() const;
};

// NFC, then the full lowercase mapping.
std::string fold(std::string_view text);

struct Variants {
  std::vector<std::string> terms;     // folded words
  std::vector<std::string> trigrams;  // as typed
  bool scan = false;                  // the plain scan of recent documents is needed too
};

// The folded alphanumeric words of a query text, in order, repeats kept.
std::vector<std::string> term_variants(std::string_view query);

Variants variants(const Request& request, std::string_view query);

}  // namespace kovra::agent_history::engine
