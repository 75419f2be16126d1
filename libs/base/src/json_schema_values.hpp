#pragma once
// JSON values as JSON Schema compares them: numbers by their mathematical value, objects without
// member order.

#include <cstdint>

#include "kovra/base/json.hpp"

namespace kovra::json_schema::detail {

bool is_number(const json::Value& v);
// An integer value, also when written with a zero fraction (2020-12 counts 1.0 as integer).
bool is_integer(const json::Value& v);
// The `type` bits a value satisfies.
std::uint8_t type_bits_of(const json::Value& v);
// -1, 0 or 1, exactly over the 64-bit integer ranges.
int compare_numbers(const json::Value& a, const json::Value& b);
bool equal(const json::Value& a, const json::Value& b);
bool has_duplicates(const json::Array& items);
// Whether `v` divided by the positive `divisor` is an integer, decided on the decimal numbers
// the texts wrote (0.1 divides 1.1; a binary division would say it does not).
bool is_multiple(const json::Value& v, const json::Value& divisor);

}  // namespace kovra::json_schema::detail
