// Equality, ordering and divisibility of JSON values with JSON Schema meaning.

#include "json_schema_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema_internal.hpp"

namespace kovra::json_schema::detail {

namespace {

// Every int64, uint64 and double converts to such a type without rounding. With a 53-bit mantissa,
// 9007199254740993 would round to 9007199254740992 and the two would compare as equal.
static_assert(std::numeric_limits<long double>::digits >= 64,
              "exact comparison of 64-bit integers with doubles needs a 64-bit mantissa");

long double as_long_double(const json::Value& v) {
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  return static_cast<long double>(v.get_double());
}

// A number as digits times a power of ten, its sign dropped. A double is read as the shortest
// decimal text that reads back as it, which is the text the schema or the value wrote whenever
// that had at most 17 significant digits.
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
};

// Integers keep exponent 0. A double goes through its shortest scientific text: 1500.0 is written
// "1.5e+03", which gives digits 15 and exponent 3 - 1 = 2, and 0.1 is "1e-01", digits 1 and
// exponent -1.
Decimal decimal_of(const json::Value& v) {
  if (v.is_uint64()) return {v.get_uint64(), 0};
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    // The negation is done on the unsigned value because the smallest int64 has no positive
    // counterpart: it yields 2^63 here, where -i would overflow.
    return {i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i), 0};
  }
  char text[40];
  auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(v.get_double()), std::chars_format::scientific);
  (void)ec;  // 40 bytes hold every double
  Decimal out;
  const char* p = text;
  int fraction_digits = 0;
  bool in_fraction = false;
  for (; p != end && *p != 'e'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    // The shortest form has at most 17 significant digits, so the sum stays within 64 bits.
    out.digits = out.digits * 10 + static_cast<std::uint64_t>(*p - '0');
    if (in_fraction) ++fraction_digits;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over together with the
  // 'e'.
  if (p != end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  out.exponent = exponent - fraction_digits;
  return out;
}

// Wide enough for the product of two 64-bit numbers, which is what both the modular steps and the
// scaling in is_multiple rely on.
__extension__ typedef unsigned __int128 Wide;

// Computes 10^power % modulus by repeated squaring, one round per bit of power. For power 3 and
// modulus 7 the result goes 1, 3, 6, and 1000 % 7 is 6. The modulus must not be zero; is_multiple
// returns before that can happen.
std::uint64_t pow10_mod(int power, std::uint64_t modulus) {
  // Starting from 1 % modulus rather than 1 gives the right answer, 0, when the modulus is 1 and
  // power is 0.
  Wide result = 1 % modulus, base = 10 % modulus;
  for (; power > 0; power >>= 1) {
    if ((power & 1) != 0) result = result * base % modulus;
    base = base * base % modulus;
  }
  return static_cast<std::uint64_t>(result);
}

// A hash that agrees with `equal`: numbers of equal value hash alike, member order is ignored.
std::size_t hash_value(const json::Value& v) {
  auto mix = [](std::size_t h, std::size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  switch (v.kind()) {
    case json::Kind::null: return 1;
    case json::Kind::bool_: return v.get_bool() ? 3 : 2;
    case json::Kind::string: return std::hash<std::string_view>()(view(v.get_string()));
    case json::Kind::int64:
    case json::Kind::uint64:
    case json::Kind::double_: {
      long double x = as_long_double(v);
      // Zero and negative zero compare as equal, so both are hashed as the same zero.
      return std::hash<long double>()(x == 0 ? 0.0L : x);
    }
    case json::Kind::array: {
      std::size_t h = 5;
      for (const auto& e : v.get_array()) h = mix(h, hash_value(e));
      return h;
    }
    case json::Kind::object: {
      std::size_t h = 7;
      for (const auto& m : v.get_object()) {
        // Each member is hashed on its own and the results are added, so the sum is the same in
        // whatever order the members come. Array elements are chained through mix instead, since
        // their order counts.
        h += mix(std::hash<std::string_view>()(m.key()), hash_value(m.value()));
      }
      return h;
    }
  }
  return 0;
}

}  // namespace

bool is_number(const json::Value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

bool is_integer(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  // The finite check is needed because truncating an infinity gives the same infinity back.
  return std::isfinite(d) && std::trunc(d) == d;
}

std::uint8_t type_bits_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return kNull;
    case json::Kind::bool_: return kBoolean;
    case json::Kind::object: return kObject;
    case json::Kind::array: return kArray;
    case json::Kind::string: return kString;
    case json::Kind::int64:
    case json::Kind::uint64: return kNumber | kInteger;
    case json::Kind::double_: return is_integer(v) ? (kNumber | kInteger) : kNumber;
  }
  return 0;
}

int compare_numbers(const json::Value& a, const json::Value& b) {
  long double x = as_long_double(a), y = as_long_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool equal(const json::Value& a, const json::Value& b) {
  // Numbers are settled before the kinds are compared, so that the int64 1 equals the double 1.0.
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::null: return true;
    case json::Kind::bool_: return a.get_bool() == b.get_bool();
    case json::Kind::string: return a.get_string() == b.get_string();
    case json::Kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      // Keys are unique within an object, so with equal sizes it is enough to find every member of
      // x in y.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const auto* other = y.if_contains(m.key());
        if (other == nullptr || !equal(m.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Up to 16 items, at most 120 pairs are compared directly. Longer arrays are sorted by hash, and
// only items with the same hash are compared. This finds every duplicate only as long as
// hash_value gives equal values equal hashes, so a change to `equal` must be matched there.
bool has_duplicates(const json::Array& items) {
  if (items.size() <= 16) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (equal(items[i], items[j])) return true;
      }
    }
    return false;
  }
  std::vector<std::pair<std::size_t, std::size_t>> hashed;  // (hash, index)
  hashed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) hashed.emplace_back(hash_value(items[i]), i);
  std::sort(hashed.begin(), hashed.end());
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    for (std::size_t j = i + 1; j < hashed.size() && hashed[j].first == hashed[i].first; ++j) {
      // Different values can share a hash, so the hash only picks the candidates and `equal`
      // decides.
      if (equal(items[hashed[i].second], items[hashed[j].second])) return true;
    }
  }
  return false;
}

// Works on integers throughout, so no rounding enters. For 2 and 0.4 the decimals are 2 * 10^0 and
// 4 * 10^-1: the rest is 2, 10^1 % 4 is 2, and 2 * 2 % 4 is 0, so 2 is a multiple.
bool is_multiple(const json::Value& v, const json::Value& divisor) {
  const Decimal a = decimal_of(v), b = decimal_of(divisor);
  if (a.digits == 0) return true;
  // Also keeps the remainders below from dividing by zero.
  if (b.digits == 0) return false;
  if (a.exponent >= b.exponent) {
    // a * 10^(ea - eb) is a multiple of b.
    const Wide rest = a.digits % b.digits;
    return rest * pow10_mod(a.exponent - b.exponent, b.digits) % b.digits == 0;
  }
  // b * 10^(eb - ea) divides a; above 10^19 it exceeds every 64-bit a.
  const int shift = b.exponent - a.exponent;
  if (shift > 19) return false;
  // With a shift of at most 19 the product stays below 2^128. For 150 and 100.0 (digits 1,
  // exponent 2) scaled becomes 100 and the remainder 50, so the answer is false.
  Wide scaled = b.digits;
  for (int i = 0; i < shift; ++i) scaled *= 10;
  return a.digits % scaled == 0;
}

}  // namespace kovra::json_schema::detail
