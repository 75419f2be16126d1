// Path and query serialization of an https address, and form decoding.

#include "url_text.hpp"

#include <vector>

#include "kovra/base/ascii.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::studio_connections {
namespace {

bool slash(char c) { return c == '/' || c == '\\'; }

// Writes one byte as "%" and two upper-case hex digits, high half first: 0xC3 gives "%C3".
void percent(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// "%" is not in the set, so escapes already in the path pass through and are not encoded twice.
bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

// Unlike in a path, "?", "`", "{" and "}" stay as they are, while the single quote is encoded.
bool in_special_query_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

bool is_single_dot(std::string_view s) { return s == "." || ascii::to_lower(s) == "%2e"; }

// Escaped dots count as dots, so "%2E%2e" climbs a folder just as ".." does.
bool is_double_dot(std::string_view s) {
  const std::string lower = ascii::to_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits at "/" or "\", resolves dot segments and encodes the rest. "/a/b/../c d" becomes
// "/a/c%20d".
std::string encoded_path(std::string_view path) {
  if (path.empty()) return "/";
  if (slash(path.front())) path.remove_prefix(1);
  std::vector<std::string> segments;
  bool trailing = false;
  std::size_t start = 0;
  // "<=" lets a path ending in a slash yield a last empty segment, which keeps that slash: "/a/"
  // stays "/a/".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !slash(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end >= path.size();
    trailing = false;
    if (is_double_dot(segment)) {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves a folder: "/a/b/.." gives "/a/", not "/a".
      trailing = last;
    } else if (is_single_dot(segment)) {
      trailing = last;
    } else {
      std::string out;
      for (char c : segment) {
        if (in_path_set(static_cast<unsigned char>(c))) {
          percent(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
      }
      segments.push_back(std::move(out));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

// Skips the scheme, the slashes and the host, cuts the fragment, then encodes path and query
// separately. Callers check the address first; nothing is validated here.
std::string path_and_query(std::string_view raw) {
  const std::string text = tools_common::web::cleaned(raw);
  std::string_view rest = text;
  // Without a ":", npos + 1 wraps to 0 and nothing is removed.
  rest.remove_prefix(std::min(rest.size(), rest.find(':') + 1));
  while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  rest.remove_prefix(end);
  // The fragment goes before "?" is sought, so a "?" inside it does not start a query.
  rest = rest.substr(0, rest.find('#'));
  const auto mark = rest.find('?');
  std::string out = encoded_path(rest.substr(0, mark));
  // An address without "?" ends here, while a bare "?" is kept with an empty query.
  if (mark == std::string_view::npos) return out;
  out += '?';
  for (char c : rest.substr(mark + 1)) {
    if (in_special_query_set(static_cast<unsigned char>(c))) {
      percent(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view query_of(std::string_view serialized) {
  const auto mark = serialized.find('?');
  if (mark == std::string_view::npos) return {};
  const auto query = serialized.substr(mark + 1);
  return query.substr(0, query.find('#'));
}

}  // namespace kovra::studio_connections
