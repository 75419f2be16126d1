#pragma once
// Rewrites an ECMA-262 regular expression into PCRE2 syntax of the same meaning.

#include <string>
#include <string_view>

namespace kovra::json_schema::detail {

// `\s` and `\S` become the ECMA-262 white space and line terminator set (PCRE2 knows only the
// ASCII ones without UCP, and UCP would also widen `\d`, `\w` and `\b`); long Unicode property
// names (`\p{Letter}`, `\p{General_Category=Letter}`, `\p{digit}`) become the short ones PCRE2
// knows. Everything else passes through: PCRE2 already reads `\d` and `\w` as ASCII in UTF mode.
std::string to_pcre2_syntax(std::string_view pattern);

}  // namespace kovra::json_schema::detail
