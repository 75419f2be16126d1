// Option names, paths and the hint of the desktop driver's select.

#include "kovra/tools_computer/desktop_options.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::tools_computer::options {

// Makes names comparable despite differences in case, spacing or ellipsis style: "  Save\tAs… "
// and "save as..." both give "save as...".
std::string option_key(std::string_view name) {
  std::string spaced;
  bool blank = false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = unicode::next(name, i);
    if (unicode::is_white_space(c)) {
      // A blank is only remembered here and written before the next visible character, so runs
      // shrink to one space and leading or trailing blanks vanish.
      blank = !spaced.empty();
      continue;
    }
    if (blank) spaced += ' ';
    blank = false;
    if (c == U'\u2026') spaced += "...";
    else unicode::append(spaced, c);
  }
  return unicode::to_lower(spaced);
}

// Empty steps are dropped, so "File > > Save" gives {"File", "Save"}; text with no names gives an
// empty path. Case and inner spacing stay as written.
std::vector<std::string> option_path(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = std::min(text.find('>', at), text.size());
    const auto part = unicode::trim(text.substr(at, end - at));
    if (!part.empty()) parts.emplace_back(part);
    // Without a further '>', end is the text's size, so this steps past it and ends the loop.
    at = end + 1;
  }
  return parts;
}

// Expects wanted_key already in option_key form, since it is compared with such keys.
std::string options_hint(const std::vector<std::string>& seen, std::string_view wanted_key) {
  if (seen.empty()) return "No options were found";
  std::vector<std::string> listed;
  for (const auto& name : seen) {
    const auto key = option_key(name);
    // Containment counts either way round: "save" finds "Save As...", and "save as..." finds
    // "Save".
    if (listed.size() < 8 && (key.find(wanted_key) != std::string::npos || wanted_key.find(key) != std::string::npos)) {
      listed.push_back(name);
    }
  }
  std::string label = "Closest";
  // Counts non-matching names as well as matches beyond eight: 30 seen with 3 listed ends in "(and
  // 27 more)".
  std::size_t left_out = seen.size() - listed.size();
  if (listed.empty()) {
    label = "Options seen";
    listed.assign(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(seen.size(), 20)));
    left_out = seen.size() - listed.size();
  }
  std::string out = label + ": ";
  for (std::size_t i = 0; i < listed.size(); ++i) out += (i ? ", " : "") + listed[i];
  if (left_out > 0) out += " (and " + std::to_string(left_out) + " more)";
  return out;
}

}  // namespace kovra::tools_computer::options
