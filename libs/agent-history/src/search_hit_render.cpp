// Rendering a ranked candidate into a hit. The match is found in the folded text, but folding can
// change the number of characters, so its place is carried back to the original text grapheme by
// grapheme rather than by position.

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "kovra/agent_history/search_hits.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_history::engine {
namespace {

// In terms mode each folded word is a needle of its own, otherwise the whole folded query is one.
// The needles must be folded the same way as the text they are looked for in.
std::vector<std::string> needles(const Request& request) {
  std::vector<std::string> out;
  for (const auto& query : request.queries) {
    if (request.mode == kModeTerms) {
      auto terms = term_variants(query);
      std::move(terms.begin(), terms.end(), std::back_inserter(out));
    } else {
      out.push_back(fold(query));
    }
  }
  return out;
}

// Characters of the folded text before the earliest needle.
std::size_t folded_anchor(std::string_view folded, const std::vector<std::string>& needles) {
  // npos is the largest size_t, so min ignores needles that were not found. If none is found the
  // anchor is 0 and the excerpt starts at the beginning.
  std::size_t best = std::string_view::npos;
  for (const auto& needle : needles) {
    // An empty needle would be found at position 0 and pull the anchor there.
    if (needle.empty()) continue;
    best = std::min(best, folded.find(needle));
  }
  if (best == std::string_view::npos) return 0;
  return unicode::count_scalars(folded.substr(0, best));
}

// A single ASCII byte that is not a capital folds to itself, so the common case skips
// normalization and lowercasing.
std::size_t folded_chars(std::string_view cluster) {
  if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80 &&
      !(cluster[0] >= 'A' && cluster[0] <= 'Z')) {
    return 1;
  }
  return unicode::count_scalars(fold(cluster));
}

// A UText is released with utext_close, so the default delete would be wrong.
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// Characters of `text` before the grapheme cluster whose folded form holds character `anchor` of
// the folded text; the whole text's count when no cluster reaches it.
std::size_t unfold_position(std::string_view text, std::size_t anchor) {
  // Take "e", a combining acute and "x": three characters that fold to two, with "x" at anchor 1.
  // The first cluster brings folded_total to 1, which does not exceed the anchor, and chars_before
  // to 2. The second brings the total to 2, so the result is 2, the place of "x" in the original.
  const std::size_t total = unicode::count_scalars(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a working iterator the anchor itself serves as an estimate, capped so that it stays
  // inside the text.
  if (U_FAILURE(status)) return std::min(anchor, total);
  clusters->setText(utext.get(), status);
  if (U_FAILURE(status)) return std::min(anchor, total);
  std::size_t folded_total = 0;
  std::size_t chars_before = 0;
  std::int32_t begin = clusters->first();
  // Boundaries over a UTF-8 UText are byte offsets, so they can slice `text` directly. `begin` has
  // to take the old `end` before `end` moves on.
  for (std::int32_t end = clusters->next(); end != icu::BreakIterator::DONE; begin = end, end = clusters->next()) {
    const auto cluster = text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    folded_total += folded_chars(cluster);
    if (folded_total > anchor) return chars_before;
    chars_before += unicode::count_scalars(cluster);
  }
  return total;
}

// `from` and `count` are characters while substr counts bytes, so both are converted to keep the
// cut from splitting a character.
std::string_view char_slice(std::string_view text, std::size_t from, std::size_t count) {
  const auto begin = unicode::prefix_bytes(text, from);
  const auto rest = text.substr(begin);
  return rest.substr(0, unicode::prefix_bytes(rest, count));
}

json::Object read_with(const Candidate& candidate, std::uint64_t offset) {
  json::Object out;
  const bool output = candidate.output_ref.has_value();
  if (output) {
    out["output_ref"] = *candidate.output_ref;
  } else {
    out["sequence"] = candidate.sequence;
  }
  out["source_hash"] = candidate.source_hash;
  // A pointer that is too long is left out together with its offset, because the offset means
  // nothing without the field it counts in.
  if (unicode::count_scalars(candidate.pointer) <= kReadPointerChars) {
    out[output ? "json_pointer" : "entry_pointer"] = candidate.pointer;
    out[output ? "offset" : "entry_offset"] = offset;
  }
  return out;
}

}  // namespace

std::size_t match_start(std::string_view text, const Request& request) {
  if (text.empty()) return 0;
  const auto anchor = folded_anchor(fold(text), needles(request));
  return unfold_position(text, anchor);
}

json::Object render(const Candidate& candidate, const Request& request) {
  const std::size_t chars = unicode::count_scalars(candidate.text);
  const std::size_t match = match_start(candidate.text, request);
  // Comparing before subtracting keeps the unsigned difference from wrapping: a match within the
  // first kExcerptLeadChars characters starts the excerpt at 0.
  const std::size_t begin = std::min(match > kExcerptLeadChars ? match - kExcerptLeadChars : 0, chars);
  json::Object hit;
  hit["sequence"] = candidate.sequence;
  hit["excerpt"] = char_slice(candidate.text, begin, kExcerptChars);
  hit["excerpt_only"] = true;
  hit["source"] = candidate.output_ref ? "tool_output" : "journal";
  hit["source_hash"] = candidate.source_hash;
  // `begin` counts from the start of this candidate's piece, and adding candidate.start turns it
  // into a position in the whole field.
  hit["read_with"] = read_with(candidate, candidate.start + begin);
  return hit;
}

}  // namespace kovra::agent_history::engine
