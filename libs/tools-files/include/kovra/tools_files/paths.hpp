#pragma once
// Path texts as byte strings: component parsing, prefix removal component by component, and a
// path's bytes made JSON text (the UTF-8 checks are kovra/base/utf8_check.hpp's).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::tools_files::paths {

bool is_absolute(std::string_view path);

// The normal components of a path: empty components (repeated slashes) and "." are left out,
// ".." is kept.
std::vector<std::string_view> components(std::string_view path);

// Equal byte for byte, or component by component (and both absolute or both relative).
bool same(std::string_view a, std::string_view b);

// The rest of `path` after `prefix`, compared component by component (both absolute or both
// relative), joined by "/"; "" when they are the same path; nothing when `prefix` is not one.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view prefix);

// `base` joined with a relative `path` ("" and "." leave `base`); an absolute `path` stays.
std::string join(std::string_view base, std::string_view path);

// The path without its last component ("." when nothing remains), and that component.
std::string parent_of(std::string_view path);
std::string_view last_component(std::string_view path);

// The bytes as text, every ill-formed sequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// True when `byte` continues a UTF-8 character (10xxxxxx).
inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace kovra::tools_files::paths
