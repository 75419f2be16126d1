#pragma once
// The rule for a path inside a Studio package: at most 1024 bytes, 1 to 16 "/"-separated
// segments of 1 to 128 bytes, each beginning with a letter, a digit, "-", "@" or "_" and going on
// with those or ".". Empty segments, ".." and anything hidden are therefore refused.

#include <string_view>

namespace kovra::studio_contract {

bool is_valid_relative_path(std::string_view path);

}  // namespace kovra::studio_contract
