#pragma once
// Random identifiers: version 4 UUIDs in their lower-case text form, drawn from the process's
// cryptographic generator. Every id the runtime makes up (streams, events, invocations, files, and
// the rows SQL statements copy) comes from here, and every id it takes in is checked here.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::uuid {

inline constexpr std::size_t kTextSize = 36;

// Writes a fresh version 4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") to `out`; fails only when
// the generator has no entropy. Makes no allocation on success, for SQL functions called per row.
Result<void> write_v4(std::span<char, kTextSize> out);

// A fresh version 4 UUID, or the failure of `write_v4`.
Result<std::string> try_v4();

// A fresh version 4 UUID. A system without any entropy source cannot name anything soundly, so the
// process stops with a message then.
std::string v4();

// Whether `text` is a UUID in its hyphenated text form (8-4-4-4-12 hexadecimal digits, either case).
bool is_uuid(std::string_view text);

// Whether `text` reads as a UUID in any of its four text forms: hyphenated, simple (32
// hexadecimal digits), braced ("{" hyphenated "}") or URN ("urn:uuid:" hyphenated); digits and the
// URN prefix in either case. Nothing is normalised: callers keep the text as they received it.
bool reads_as_uuid(std::string_view text);

}  // namespace kovra::uuid
