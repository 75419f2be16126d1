// Byte-path helpers and the lossy text of a path's bytes.

#include "kovra/tools_files/paths.hpp"

#include "kovra/base/path_components.hpp"
#include "kovra/base/utf8_check.hpp"

namespace kovra::tools_files::paths {

// Splits, compares and joins paths purely as bytes, without asking the file system or following
// links. Prefix stripping compares components and the leading slash, not raw text. Results can
// hold bytes that are not UTF-8; lossy() makes them displayable, after which the text may no
// longer name the file.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> components(std::string_view path) { return path_text::components(path); }

bool same(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

// Whole components are compared, so "/a/b" is a prefix of "/a/b/c", giving "c", but not of
// "/a/bc". Equal paths give an empty string, which is a match and must be told apart from nullopt.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix) {
  if (is_absolute(path) != is_absolute(prefix)) return std::nullopt;
  const auto p = components(path);
  const auto q = components(prefix);
  if (q.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = q.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest.append(p[i]);
  }
  return rest;
}

std::string join(std::string_view base, std::string_view path) {
  if (is_absolute(path)) return std::string(path);
  if (path.empty() || path == ".") return std::string(base);
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(path);
  return out;
}

// "a/b/" gives "a", "/a" gives "/" and a lone name gives ".", so repeated calls on a relative path
// end at ".".
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string parent(path.substr(0, slash));
  return parent.empty() ? "." : parent;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const unicode::Utf8Scan c = unicode::scan_utf8(bytes);
    out.append(bytes.substr(0, c.valid_up_to));
    if (c.valid) break;
    out.append("\xEF\xBF\xBD");
    // An absent error_len means the bytes end inside a character; the whole tail then becomes one
    // replacement mark.
    const std::size_t skip = c.valid_up_to + (c.error_len ? *c.error_len : bytes.size() - c.valid_up_to);
    bytes.remove_prefix(skip);
  }
  return out;
}

}  // namespace kovra::tools_files::paths
