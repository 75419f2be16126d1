// Hiding every form of a secret in an answer.

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/studio_connections/hide_secret.hpp"

#include <vector>

namespace kovra::studio_connections {
namespace {

void percent(std::string& out, unsigned char byte, const char* hex) {
  out += '%';
  out += hex[byte >> 4];
  out += hex[byte & 15];
}

// As a JSON writer escapes it inside a string: quote, backslash and control characters.
std::string json_escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Percent-encoded as services commonly write it: everything but the unreserved characters of
// RFC 3986, with lower-case hex digits.
std::string percent_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      percent(out, u, kHex);
    }
  }
  return out;
}

// Replaces each non-overlapping occurrence of `form` outside the already hidden spans. `text`
// holds markers where earlier forms were found; their spans are in `hidden` (offsets into `text`).
void hide_form(std::string& text, std::vector<std::pair<std::size_t, std::size_t>>& hidden, std::string_view form) {
  std::string out;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t at = 0;
  std::size_t span = 0;
  while (at < text.size()) {
    // The end of the plain stretch before the next hidden span.
    const std::size_t stop = span < hidden.size() ? hidden[span].first : text.size();
    while (at < stop) {
      // Searched within the stretch only, so the scans of all stretches together read the text once.
      const auto window = std::string_view(text).substr(at, stop - at);
      const auto offset = window.find(form);
      if (offset == std::string_view::npos) {
        out.append(window);
        at = stop;
        break;
      }
      const std::size_t found = at + offset;
      out.append(text, at, found - at);
      spans.emplace_back(out.size(), out.size() + kHiddenMarker.size());
      out += kHiddenMarker;
      at = found + form.size();
    }
    if (span < hidden.size()) {
      spans.emplace_back(out.size(), out.size() + (hidden[span].second - hidden[span].first));
      out.append(text, hidden[span].first, hidden[span].second - hidden[span].first);
      at = hidden[span].second;
      ++span;
    }
  }
  text = std::move(out);
  hidden = std::move(spans);
}

}  // namespace

std::string hide_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  std::vector<std::string> forms{std::string(secret)};
  for (auto form : {form_urlencoded::encoded(secret), json_escaped(secret), percent_lower(secret)}) {
    bool seen = false;
    for (const auto& earlier : forms) seen = seen || earlier == form;
    if (!seen) forms.push_back(std::move(form));
  }
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  for (const auto& form : forms) hide_form(out, hidden, form);
  return out;
}

}  // namespace kovra::studio_connections
