#include "kovra/base/canonical_json.hpp"
#include "kovra/base/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kovra::json {

std::size_t format_ecmascript(double v, char* out) {
  char* p = out;
  if (v == 0) {  // both zeros are "0"
    *p = '0';
    return 1;
  }
  if (v < 0) {
    *p++ = '-';
    v = -v;
  }
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char digits[24];
  int k = 0;
  const char* s = sci;
  for (; s < r.ptr && *s != 'e'; ++s) {
    if (*s != '.') digits[k++] = *s;
  }
  int exp10 = 0;
  std::from_chars(s + 1 + (s[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int n = exp10 + 1;  // v = 0.d1d2...dk * 10^n
  if (k <= n && n <= 21) {
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
    std::memset(p, '0', static_cast<std::size_t>(n - k));
    p += n - k;
  } else if (0 < n && n <= 21) {
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, static_cast<std::size_t>(k - n));
    p += k - n;
  } else if (-6 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-n));
    p += -n;
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(k - 1));
      p += k - 1;
    }
    *p++ = 'e';
    int e = n - 1;
    *p++ = e < 0 ? '-' : '+';
    auto er = std::to_chars(p, p + 8, e < 0 ? -e : e);
    p = er.ptr;
  }
  return static_cast<std::size_t>(p - out);
}

namespace {

// The first UTF-16 code unit of a code point decides the order unless both are equal, in which
// case the second units (low surrogates) follow the code points' own order.
struct Units {
  char16_t first, second;
};
Units units_of(char32_t c) {
  if (c < 0x10000) return {static_cast<char16_t>(c), 0};
  char32_t v = c - 0x10000;
  return {static_cast<char16_t>(0xd800 + (v >> 10)), static_cast<char16_t>(0xdc00 + (v & 0x3ff))};
}

}  // namespace

int compare_utf16(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = unicode::next(a, i);
    char32_t cb = unicode::next(b, j);
    if (ca == cb) continue;
    Units ua = units_of(ca), ub = units_of(cb);
    if (ua.first != ub.first) return ua.first < ub.first ? -1 : 1;
    // Same high surrogate: a non-BMP code point's low surrogate decides.
    return ua.second < ub.second ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

namespace {

Result<void> canonical(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::null: w.null(); return ok();
    case Kind::bool_: w.boolean(v.get_bool()); return ok();
    case Kind::int64:
    case Kind::uint64:
    case Kind::double_: {
      double d = v.kind() == Kind::int64    ? static_cast<double>(v.get_int64())
                 : v.kind() == Kind::uint64 ? static_cast<double>(v.get_uint64())
                                            : v.get_double();
      if (!std::isfinite(d)) return json_error("invalid float value");
      char buf[40];
      w.raw(std::string_view(buf, format_ecmascript(d, buf)));
      return ok();
    }
    case Kind::string: {
      const auto& s = v.get_string();
      w.string(std::string_view(s.data(), s.size()));
      return ok();
    }
    case Kind::array: {
      w.raw('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) w.raw(',');
        first = false;
        KOVRA_TRY_VOID(canonical(w, e));
      }
      w.raw(']');
      return ok();
    }
    case Kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) {
        return compare_utf16(std::string_view(x->key().data(), x->key().size()),
                             std::string_view(y->key().data(), y->key().size())) < 0;
      });
      w.raw('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) w.raw(',');
        first = false;
        w.key(std::string_view(m->key().data(), m->key().size()));
        KOVRA_TRY_VOID(canonical(w, m->value()));
      }
      w.raw('}');
      return ok();
    }
  }
  return ok();
}

}  // namespace

Result<void> write_canonical(std::string& out, const Value& v) {
  Writer w(out);
  return canonical(w, v);
}

}  // namespace kovra::json
