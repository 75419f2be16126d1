#pragma once
// Reading RFC 3339 date-times ("2026-12-20T18:21:43.5Z", "…+07:00"): the one strict reader of the
// times that peers send, for deadlines and expiries; the UTC millisecond form the relay's records
// and the backup names carry; and the "+00:00" form of stored times (the store's rows, a Studio
// store's records), whose clock is the writer's.

#include <chrono>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::time_text {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant of `text`: full-date "T" (or "t", or a space) partial-time, seconds up to 60 (a leap
// second reads as the next second), 1 to 9 fraction digits, then "Z", "z" or "+hh:mm"/"-hh:mm".
// Fails with code "time_parse" and one of "premature end of input", "input contains invalid
// characters", "input is out of range" or "trailing input".
Result<Instant> parse_rfc3339(std::string_view text);

// How a UTC stamp is written: with the separators ("2026-12-20T18:21:43.512Z"), or without them
// ("20261220T182143.512Z"), which a file name can hold.
enum class StampForm { extended, basic };

// `at` in UTC with milliseconds and "Z", in `form`.
std::string utc_millis(std::chrono::system_clock::time_point at, StampForm form = StampForm::extended);

// `at` in UTC with the offset written "+00:00" and as many fraction digits as it needs (none, 3, 6
// or 9): the form of the times this system stores.
std::string utc_offset_text(Instant at);

}  // namespace kovra::time_text
