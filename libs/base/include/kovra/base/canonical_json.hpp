#pragma once
// RFC 8785 (JSON Canonicalization Scheme) text of a value: object members sorted by their names as
// UTF-16 code units, numbers as IEEE-754 doubles in ECMAScript's shortest form, no white space.

#include <cstddef>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json {

// Appends the canonical text of `v` to `out`. A non-finite number fails with
// "invalid float value" and leaves `out` in an unspecified state.
Result<void> write_canonical(std::string& out, const Value& v);

// ECMAScript Number::toString of a finite double; `out` must hold 32 bytes. Returns the length.
std::size_t format_ecmascript(double v, char* out);

// Orders two UTF-8 texts as sequences of UTF-16 code units; negative, zero or positive.
int compare_utf16(std::string_view a, std::string_view b);

}  // namespace kovra::json
