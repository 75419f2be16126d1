// The ranking behind tool_search: tools named by identifier come first, the others are ordered by
// a BM25 score over their descriptions and argument schemas with bonuses for hits in their names
// and their application. The catalogue's words are read once into an index of where each word
// occurs; a search then looks up only the query's few tokens.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include <unicode/uchar.h>

#include "kovra/agent_core/tool_search.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::tool_search {
namespace {

constexpr std::array<std::string_view, 22> kStopWords = {"a",   "an",  "as",   "at",   "be",   "by",   "in",   "is",
                                                         "it",  "of",  "on",   "or",   "to",   "and",  "are",  "for",
                                                         "the", "from", "that", "this", "with", "tool"};
constexpr double kNameWeight = 3.0;
constexpr double kApplicationWeight = 0.5;
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr std::string_view kSeparator = "__";

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A word of up to four bytes packed into one number, so that the stop-word test is a handful of
// integer comparisons (it runs for every word of every tool on every search).
constexpr std::uint32_t pack(std::string_view word) {
  std::uint32_t v = static_cast<std::uint32_t>(word.size());
  for (char c : word) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

constexpr auto kPackedStopWords = [] {
  std::array<std::uint32_t, kStopWords.size()> packed{};
  for (std::size_t i = 0; i < kStopWords.size(); ++i) packed[i] = pack(kStopWords[i]);
  return packed;
}();

bool is_stop_word(std::string_view word) {
  if (word.size() > 4) return false;  // the longest stop words have four letters
  const auto v = pack(word);
  return std::find(kPackedStopWords.begin(), kPackedStopWords.end(), v) != kPackedStopWords.end();
}

bool ends_with(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  const std::size_t at = s.size() - tail.size();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (s[at + i] != tail[i]) return false;
  }
  return true;
}

void stem(std::string& word) {
  if (!is_ascii(word)) return;
  const std::size_t n = word.size();
  if (n >= 5 && ends_with(word, "ies")) {
    word.replace(n - 3, 3, "y");
  } else if (n >= 5 && (ends_with(word, "ches") || ends_with(word, "shes") || ends_with(word, "sses") ||
                        ends_with(word, "xes") || ends_with(word, "zes"))) {
    word.resize(n - 2);
  } else if (n >= 4 && ends_with(word, "s") && !ends_with(word, "ss")) {
    word.resize(n - 1);
  }
}

// Calls `f` with each search token of the text, in order.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  std::string normal;
  std::string word;
  auto emit = [&]() {
    if (!word.empty() && !is_stop_word(word)) {
      stem(word);
      f(std::string_view(word));
    }
    word.clear();
  };
  if (is_ascii(text)) {
    // ASCII needs neither normalization nor the Unicode tables.
    bool after_lower_or_digit = false;
    for (char c : text) {
      if (ascii_upper(c) && after_lower_or_digit) emit();
      after_lower_or_digit = ascii_lower(c) || ascii_digit(c);
      if (ascii_lower(c) || ascii_digit(c)) {
        word.push_back(c);
      } else if (ascii_upper(c)) {
        word.push_back(ascii::to_lower(c));
      } else {
        emit();
      }
    }
    emit();
    return;
  }
  std::string split;
  split.reserve(text.size() + 8);
  char32_t previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = unicode::next(text, i);
    const bool after = unicode::is_lowercase(previous) || (previous >= U'0' && previous <= U'9');
    if (unicode::is_uppercase(c) && after) split.push_back(' ');
    unicode::append(split, c);
    previous = c;
  }
  // Normalization fails only when ICU cannot work at all; ranking on the text as written is then
  // the best answer a search can still give.
  const auto composed = unicode::nfc(split);
  normal = unicode::to_lower(composed ? *composed : split);
  for (std::size_t i = 0; i < normal.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next(normal, i);
    if (is_alnum(c)) {
      word.append(normal, at, i - at);
    } else {
      emit();
    }
  }
  emit();
}

std::string name_form(std::string_view text) {
  if (is_ascii(text)) {
    return ascii::to_lower(unicode::trim(text));
  }
  const auto composed = unicode::nfc(text);
  if (!composed) return unicode::to_lower(unicode::trim(text));
  return unicode::to_lower(unicode::trim(*composed));
}

bool equal_lowered(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii::to_lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

// Whether the name form of an ASCII identifier equals the term or ends with "__" and the term.
bool names_ascii(std::string_view id, std::string_view term) {
  id = unicode::trim(id);
  if (equal_lowered(id, term)) return true;
  if (id.size() < term.size() + kSeparator.size()) return false;
  return equal_lowered(id.substr(id.size() - term.size()), term) &&
         id.substr(id.size() - term.size() - kSeparator.size(), kSeparator.size()) == kSeparator;
}

bool names(std::string_view name, std::string_view term) {
  if (name == term) return true;
  return name.size() >= term.size() + kSeparator.size() && ends_with(name, term) &&
         name.substr(name.size() - term.size() - kSeparator.size(), kSeparator.size()) == kSeparator;
}

std::vector<std::string> query_terms(std::string_view query) {
  const std::string q = name_form(query);
  std::vector<std::string> terms{q};
  std::string piece;
  auto finish = [&]() {
    std::string_view p = piece;
    while (!p.empty() && (p.front() == '"' || p.front() == '\'' || p.front() == '`')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'' || p.back() == '`')) p.remove_suffix(1);
    if (p.find_first_of("-./:_") != std::string_view::npos) terms.emplace_back(p);
    piece.clear();
  };
  for (std::size_t i = 0; i < q.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next(q, i);
    if (unicode::is_white_space(c) || c == U';' || c == U',') {
      finish();
    } else {
      piece.append(q, at, i - at);
    }
  }
  finish();
  return terms;
}

// The schema texts of a schema, depth first.
template <class F>
void for_each_schema_text(const json::Value& schema, F&& f) {
  const auto* o = schema.if_object();
  if (!o) return;
  if (const auto* d = o->if_contains("description"); d && d->is_string()) f(std::string_view(d->get_string()));
  if (const auto* props = o->if_contains("properties"); props && props->is_object()) {
    for (const auto& m : props->get_object()) {
      f(std::string_view(m.key()));
      for_each_schema_text(m.value(), f);
    }
  }
  if (const auto* items = o->if_contains("items")) for_each_schema_text(*items, f);
  for (auto combinator : {"anyOf", "oneOf", "allOf"}) {
    if (const auto* list = o->if_contains(combinator); list && list->is_array()) {
      for (const auto& e : list->get_array()) for_each_schema_text(e, f);
    }
  }
}

// Where a word occurs in one tool: the name and application marks and the count in its
// description (and argument schema).
constexpr std::uint32_t kNameMark = 1u << 31;
constexpr std::uint32_t kApplicationMark = 1u << 30;
constexpr std::uint32_t kCountMask = kApplicationMark - 1;

// The marks of every word of one tool.
std::map<std::string, std::uint32_t, std::less<>> words_of(const ToolDefinition& tool, std::uint64_t& length) {
  std::map<std::string, std::uint32_t, std::less<>> marks;
  auto at = [&](std::string_view t) -> std::uint32_t& {
    auto it = marks.find(t);
    if (it == marks.end()) it = marks.emplace(std::string(t), 0).first;
    return it->second;
  };
  auto mark_name = [&](std::string_view t) { at(t) |= kNameMark; };
  auto count_description = [&](std::string_view t) {
    ++length;
    auto& m = at(t);
    if ((m & kCountMask) < kCountMask) ++m;
  };
  for_each_token(tool.id, mark_name);
  for_each_token(tool.description, count_description);
  for_each_schema_text(tool.schema, [&](std::string_view text) { for_each_token(text, count_description); });
  if (tool.namespace_) {
    if (tool.namespace_->tool_name) for_each_token(*tool.namespace_->tool_name, mark_name);
    // The application text is the name, a space and the description; the space separates words.
    auto mark_application = [&](std::string_view t) { at(t) |= kApplicationMark; };
    for_each_token(tool.namespace_->name, mark_application);
    for_each_token(tool.namespace_->description, mark_application);
  }
  return marks;
}

// One tool's standing in a search.
struct Candidate {
  std::size_t position = 0;
  double score = 0;
  std::uint32_t hits = 0;
};

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

std::vector<const ToolDefinition*> named(const std::vector<ToolDefinition>& tools, std::string_view query) {
  std::vector<const ToolDefinition*> result;
  const auto terms = query_terms(query);
  // Most identifiers are ASCII: they are compared in place, the others in their name form.
  auto matches = [](std::string_view name, std::string_view term) {
    return is_ascii(name) ? names_ascii(name, term) : names(name_form(name), term);
  };
  for (const auto& term : terms) {
    if (term.empty()) continue;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const auto& ns = tools[i].namespace_;
      const bool match = matches(tools[i].id, term) || (ns && ns->tool_name && matches(*ns->tool_name, term));
      if (!match) continue;
      const bool seen = std::any_of(result.begin(), result.end(),
                                    [&](const ToolDefinition* t) { return t->id == tools[i].id; });
      if (!seen) result.push_back(&tools[i]);
    }
  }
  return result;
}

Index::Index(const std::vector<ToolDefinition>& tools) : tools_(&tools), lengths_(tools.size(), 0) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    for (const auto& [word, marks] : words_of(tools[i], lengths_[i])) {
      postings_[word].push_back(Posting{static_cast<std::uint32_t>(i), marks});
    }
    total_length_ += lengths_[i];
  }
}

std::vector<const ToolDefinition*> Index::search(std::string_view query, std::size_t limit) const {
  const auto& tools = *tools_;
  auto result = named(tools, query);
  std::vector<std::string> query_tokens;
  for_each_token(query, [&](std::string_view t) {
    if (std::find(query_tokens.begin(), query_tokens.end(), t) == query_tokens.end()) query_tokens.emplace_back(t);
  });
  const double n = static_cast<double>(std::max<std::size_t>(tools.size(), 1));
  const double average = std::max(static_cast<double>(total_length_) / n, 1.0);

  // The postings of each query token, and the tools that hold any of them, in catalogue order.
  std::vector<const std::vector<Posting>*> lists(query_tokens.size(), nullptr);
  std::vector<std::uint32_t> touched;
  for (std::size_t t = 0; t < query_tokens.size(); ++t) {
    const auto it = postings_.find(query_tokens[t]);
    if (it == postings_.end()) continue;
    lists[t] = &it->second;
    for (const auto& p : it->second) touched.push_back(p.tool);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  std::vector<double> idf(query_tokens.size());
  for (std::size_t t = 0; t < query_tokens.size(); ++t) {
    const double df = lists[t] ? static_cast<double>(lists[t]->size()) : 0.0;
    idf[t] = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }

  // Each posting list is in catalogue order: one cursor per token walks it alongside the tools.
  std::vector<std::size_t> cursor(query_tokens.size(), 0);
  std::vector<Candidate> hit;
  double best = 0;
  for (const std::uint32_t tool : touched) {
    Candidate c{tool, 0, 0};
    const double dl = static_cast<double>(lengths_[tool]);
    for (std::size_t t = 0; t < query_tokens.size(); ++t) {
      if (!lists[t] || cursor[t] >= lists[t]->size() || (*lists[t])[cursor[t]].tool != tool) continue;
      const std::uint32_t marks = (*lists[t])[cursor[t]++].marks;
      const double f = marks & kCountMask;
      if ((marks & kNameMark) != 0) c.score += kNameWeight * idf[t];
      if (f > 0) c.score += idf[t] * f * (kK1 + 1.0) / (f + kK1 * ((1.0 - kB) + kB * dl / average));
      if ((marks & kApplicationMark) != 0) c.score += kApplicationWeight * idf[t];
      if (marks != 0) ++c.hits;
    }
    if (c.hits == 0) continue;
    best = std::max(best, c.score);
    hit.push_back(c);
  }
  std::erase_if(hit, [&](const Candidate& c) { return c.score < best * 0.5; });
  std::stable_sort(hit.begin(), hit.end(), [](const Candidate& a, const Candidate& b) {
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.score > b.score;
  });
  for (const auto& c : hit) {
    const auto& tool = tools[c.position];
    const bool seen =
        std::any_of(result.begin(), result.end(), [&](const ToolDefinition* t) { return t->id == tool.id; });
    if (!seen) result.push_back(&tool);
  }
  if (result.size() > limit) result.resize(limit);
  return result;
}

std::vector<const ToolDefinition*> search(const std::vector<ToolDefinition>& tools, std::string_view query,
                                          std::size_t limit) {
  return Index(tools).search(query, limit);
}

}  // namespace kovra::agent_core::tool_search
