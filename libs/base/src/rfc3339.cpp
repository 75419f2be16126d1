// The strict RFC 3339 reader.

#include "kovra/base/rfc3339.hpp"

#include <cstdio>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::time_text {

namespace {

// Each error the parser builds carries this code, so only the message tells a premature end, a bad
// character, a range failure and trailing input apart.
constexpr std::string_view kCode = "time_parse";

// Reads the digits of one field, moving `at` past them.
class Cursor {
 public:
  // Only a view is kept, so the characters must outlive the cursor; parse_rfc3339 uses it within
  // its own call.
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  // Makes no bounds check of its own: callers test at_end() first.
  char peek() const { return text_[at_]; }
  void skip() { ++at_; }

  // Takes exactly `n` digits, with no sign or blank, so "7:" fails where "07" gives 7. Callers ask
  // for four at most, which keeps the value within 9999 and clear of int overflow.
  Result<int> digits(std::size_t n) {
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (at_end()) return Error::coded(kCode, "premature end of input");
      const char c = peek();
      if (c < '0' || c > '9') return Error::coded(kCode, "input contains invalid characters");
      value = value * 10 + (c - '0');
      skip();
    }
    return value;
  }

  // Consumes one character out of the set, not the whole string: expect("Tt ") takes a T, a t or a
  // space.
  Result<void> expect(std::string_view allowed) {
    if (at_end()) return Error::coded(kCode, "premature end of input");
    if (allowed.find(peek()) == std::string_view::npos) return Error::coded(kCode, "input contains invalid characters");
    skip();
    return ok();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

Result<std::chrono::sys_days> read_date(Cursor& in) {
  KOVRA_TRY(const int year, in.digits(4));
  KOVRA_TRY_VOID(in.expect("-"));
  KOVRA_TRY(const int month, in.digits(2));
  KOVRA_TRY_VOID(in.expect("-"));
  KOVRA_TRY(const int day, in.digits(2));
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Month lengths and leap years are checked here: 2024-02-29 passes, 2023-02-29 does not. It has
  // to precede the conversion below, which would carry a surplus day into the next month without
  // complaint.
  if (!date.ok()) return Error::coded(kCode, "input is out of range");
  return std::chrono::sys_days(date);
}

// Fraction digits after a ".", as nanoseconds; digits past the ninth must still be digits.
Result<std::int64_t> read_fraction(Cursor& in) {
  // A missing fraction counts as zero, and the character is left in place for read_offset.
  if (in.at_end() || in.peek() != '.') return std::int64_t{0};
  in.skip();
  std::int64_t nanos = 0;
  std::size_t count = 0;
  while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
    if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
    ++count;
    in.skip();
  }
  if (count == 0) {
    return in.at_end() ? Error::coded(kCode, "premature end of input")
                       : Error::coded(kCode, "input contains invalid characters");
  }
  // Scales a short fraction up to nine digits: ".25" gives 25 with a count of 2, and seven
  // multiplications make 250'000'000. With nine or more digits the loop does nothing, so a tenth
  // digit is cut off, not rounded.
  for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  return nanos;
}

// The offset east of UTC in minutes.
Result<int> read_offset(Cursor& in) {
  if (in.at_end()) return Error::coded(kCode, "premature end of input");
  const char sign = in.peek();
  if (sign == 'Z' || sign == 'z') {
    in.skip();
    return 0;
  }
  if (sign != '+' && sign != '-') return Error::coded(kCode, "input contains invalid characters");
  in.skip();
  KOVRA_TRY(const int hours, in.digits(2));
  KOVRA_TRY_VOID(in.expect(":"));
  KOVRA_TRY(const int minutes, in.digits(2));
  // Two digits can spell up to 99, so the range needs its own check; the largest offset let
  // through is 23:59, or 1439 minutes.
  if (hours > 23 || minutes > 59) return Error::coded(kCode, "input is out of range");
  const int offset = hours * 60 + minutes;
  // The sign applies to the whole sum, minutes included: "-05:30" becomes -330.
  return sign == '-' ? -offset : offset;
}

}  // namespace

Result<Instant> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  KOVRA_TRY(const auto day, read_date(in));
  KOVRA_TRY_VOID(in.expect("Tt "));
  KOVRA_TRY(const int hour, in.digits(2));
  KOVRA_TRY_VOID(in.expect(":"));
  KOVRA_TRY(const int minute, in.digits(2));
  KOVRA_TRY_VOID(in.expect(":"));
  KOVRA_TRY(const int second, in.digits(2));
  // Second 60 is let through for leap seconds. The sum at the end carries it over, so 23:59:60
  // gives the same instant as 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return Error::coded(kCode, "input is out of range");
  KOVRA_TRY(const std::int64_t nanos, read_fraction(in));
  KOVRA_TRY(const int offset, read_offset(in));
  if (!in.at_end()) return Error::coded(kCode, "trailing input");
  using namespace std::chrono;
  // Local time east of UTC runs ahead, hence the subtraction: 12:00+05:30 is 06:30 UTC. Days carry
  // by themselves, so 00:30+01:00 lands at 23:30 on the day before.
  return Instant(day) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - minutes(offset);
}

std::string utc_millis(std::chrono::system_clock::time_point at, StampForm form) {
  using namespace std::chrono;
  const auto millis = time_point_cast<milliseconds>(at);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // millisecond before the epoch becomes 1969-12-31 and 23:59:59.999.
  const auto day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  const char* pattern =
      form == StampForm::extended ? "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ" : "%04d%02u%02uT%02d%02d%02d.%03dZ";
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, pattern, static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                              static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                              static_cast<int>(clock.seconds().count()),
                              static_cast<int>(clock.subseconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string utc_offset_text(Instant at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  const auto fraction = clock.subseconds().count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250'000'000 prints .250,
    // 1'500'000 prints .001500 and 1 prints .000000001. A zero fraction prints no point at all.
    if (fraction % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(fraction / 1'000'000));
    } else if (fraction % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace kovra::time_text
