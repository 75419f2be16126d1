// ECMA-262 regular expression syntax where PCRE2 reads it differently.

#include "json_schema_pattern_syntax.hpp"

#include <array>
#include <utility>

namespace kovra::json_schema::detail {

namespace {

// The code points of ECMA-262 WhiteSpace and LineTerminator, as class members.
constexpr std::string_view kSpace =
    "\\u0009-\\u000D\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF";
// Everything else, for `\S` inside a class, where a negated class cannot be nested.
constexpr std::string_view kNotSpace =
    "\\u0000-\\u0008\\u000E-\\u001F\\u0021-\\u009F\\u00A1-\\u167F\\u1681-\\u1FFF\\u200B-\\u2027"
    "\\u202A-\\u202E\\u2030-\\u205E\\u2060-\\u2FFF\\u3001-\\uFEFE\\uFF00-\\u{10FFFF}";

// General_Category values by their long names and aliases.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kCategories = {{
    {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
    {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
    {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"},
    {"Other_Number", "No"}, {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"},
    {"Symbol", "S"}, {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"}, {"cntrl", "Cc"}, {"Format", "Cf"},
    {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"},
}};

// The PCRE2 spelling of a property expression (the text between the braces).
std::string property_name(std::string_view name) {
  for (std::string_view prefix : {"General_Category=", "gc="}) {
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  }
  for (const auto& [long_name, short_name] : kCategories) {
    if (name == long_name) return std::string(short_name);
  }
  return std::string(name);
}

}  // namespace

std::string to_pcre2_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 == pattern.size()) {
      if (c == '[' && !in_class) {
        in_class = true;
        out += c;
        // A "]" first in a class is a member in PCRE2 but closes an empty class in ECMA-262;
        // the rare pattern that relies on either is left alone.
        continue;
      }
      if (c == ']' && in_class) in_class = false;
      out += c;
      continue;
    }
    const char e = pattern[++i];
    if (e == 's' || e == 'S') {
      if (in_class) {
        out += e == 's' ? kSpace : kNotSpace;
      } else {
        out += e == 's' ? "[" : "[^";
        out += kSpace;
        out += ']';
      }
      continue;
    }
    if ((e == 'p' || e == 'P') && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      const std::size_t close = pattern.find('}', i + 2);
      if (close != std::string_view::npos) {
        out += '\\';
        out += e;
        out += '{';
        out += property_name(pattern.substr(i + 2, close - i - 2));
        out += '}';
        i = close;
        continue;
      }
    }
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace kovra::json_schema::detail
