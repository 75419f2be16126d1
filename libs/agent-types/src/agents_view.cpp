#include "kovra/agent_types/agents_view.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::agents_view {

namespace {

// Characters that a cut summary does not end in before its "…".
bool is_trailing_junk(char32_t c) {
  return unicode::is_white_space(c) || c == U',' || c == U'-' || c == U':' || c == U';' || c == U'\u2014';
}

std::string collapse_white_space(std::string_view line) {
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t start = i;
    char32_t c = unicode::next(line, i);
    if (unicode::is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.append(line.substr(start, i - start));
  }
  return out;
}

std::string_view first_non_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string first_line(std::string_view text, std::size_t max_chars) {
  std::string line = collapse_white_space(first_non_blank_line(text));
  if (unicode::count_scalars(line) <= max_chars) return line;

  const std::size_t keep = max_chars == 0 ? 0 : unicode::prefix_bytes(line, max_chars - 1);
  std::string_view taken = std::string_view(line).substr(0, keep);
  std::size_t after = keep;
  if (!unicode::is_white_space(unicode::next(line, after))) {
    std::size_t space = taken.rfind(' ');
    if (space != std::string_view::npos && unicode::count_scalars(taken.substr(0, space)) >= max_chars / 2) {
      taken = taken.substr(0, space);
    }
  }
  while (!taken.empty()) {
    std::size_t last = taken.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(taken[last]) & 0xC0) == 0x80) --last;
    std::size_t at = last;
    if (!is_trailing_junk(unicode::next(taken, at))) break;
    taken = taken.substr(0, last);
  }
  std::string out(taken);
  out += "\u2026";
  return out;
}

}  // namespace kovra::agent_types::agents_view
