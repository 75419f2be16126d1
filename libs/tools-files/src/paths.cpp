// Byte-path helpers and the UTF-8 checks of the files tool.

#include "kovra/tools_files/paths.hpp"

#include "kovra/base/path_components.hpp"

namespace kovra::tools_files::paths {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::vector<std::string_view> components(std::string_view path) { return path_text::components(path); }

bool same(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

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

namespace {

// Length of the well-formed character starting at `i`, 0 when ill-formed there; `*incomplete`
// is set when the bytes end inside an otherwise well-formed prefix.
std::size_t char_len(std::string_view s, std::size_t i, bool* incomplete, std::size_t* fault_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *incomplete = false;
  *fault_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *fault_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

Utf8Check check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool incomplete = false;
    std::size_t fault = 1;
    const std::size_t n = char_len(bytes, i, &incomplete, &fault);
    if (n == 0) {
      Utf8Check out{false, i, std::nullopt};
      if (!incomplete) out.error_len = fault;
      return out;
    }
    i += n;
  }
  return Utf8Check{true, bytes.size(), std::nullopt};
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Check c = check_utf8(bytes);
    out.append(bytes.substr(0, c.valid_up_to));
    if (c.valid) break;
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = c.valid_up_to + (c.error_len ? *c.error_len : bytes.size() - c.valid_up_to);
    bytes.remove_prefix(skip);
  }
  return out;
}

}  // namespace kovra::tools_files::paths
