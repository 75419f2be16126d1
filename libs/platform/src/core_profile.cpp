// The core profile's reader: each line parsed into a rule, then held to the one form its place
// in the profile allows.

#include "kovra/platform/core_profile.hpp"

#include <array>
#include <optional>

namespace kovra::platform {
namespace {

// Turns a profile's text into a CoreProfile, or refuses it whole. CoreProfile::read splits the
// text at newlines, compares the unchanging lines byte for byte, parses every line into a Rule
// with read_rule, then hands the varying lines by index to the read_* checkers. The helpers answer
// failure with nullopt or false, and read turns each of these into the same sandbox_refused error,
// so no half-filled profile comes out. The line naming the executable has to be read before the
// package line, which must name the same executable again.
constexpr std::string_view kUnknownProfile = "Unknown sandbox profile";

struct Filter {
  std::string kind;   // literal, subpath, target, global-name
  std::string value;  // the path or name, unquoted
  // Takes part in the comparison: `(target self)` and `(target "self")` differ only here, so they
  // are not equal.
  bool quoted = false;
  bool operator==(const Filter&) const = default;
};

struct Rule {
  std::string action;              // allow, deny, version
  std::vector<std::string> words;  // the operations
  std::vector<Filter> filters;
};

// A bare word of the language: lower-case letters, digits, "-" and "*".
bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '*'; }

// A cursor over one line. A failed take() does not move it, but quoted() may fail after consuming
// part of the text, so callers give up the whole line instead of trying another reading.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

  std::optional<std::string> word() {
    const std::size_t start = at_;
    while (at_ < text_.size() && word_char(text_[at_])) ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }

  // A double-quoted text holding no quote, backslash or control character.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      // Compared as unsigned: where char is signed, the bytes of a UTF-8 path from 0x80 up would
      // be negative and be refused as control characters.
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 || c == '\\') return std::nullopt;
      ++at_;
    }
    if (!take('"')) return std::nullopt;
    // The closing quote is already consumed, hence the extra 1: for `"/dev"` start is 1 and at_ is
    // 6, which leaves the 4 characters of the path.
    return std::string(text_.substr(start, at_ - start - 1));
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Starts after the opening parenthesis, which read_rule has consumed, and takes exactly one value:
// a second one meets the check for ")" and fails.
std::optional<Filter> read_filter(LineReader& in) {
  Filter out;
  auto kind = in.word();
  if (!kind || !in.take(' ')) return std::nullopt;
  out.kind = std::move(*kind);
  if (in.next_is('"')) {
    auto value = in.quoted();
    if (!value) return std::nullopt;
    out.value = std::move(*value);
    out.quoted = true;
  } else {
    auto value = in.word();
    if (!value) return std::nullopt;
    out.value = std::move(*value);
  }
  if (!in.take(')')) return std::nullopt;
  return out;
}

// "(action word... (filter)...)" with single spaces, operations before filters.
std::optional<Rule> read_rule(std::string_view line) {
  LineReader in(line);
  if (!in.take('(')) return std::nullopt;
  Rule out;
  auto action = in.word();
  if (!action) return std::nullopt;
  out.action = std::move(*action);
  // A space promises another item, so a doubled space or one before the closing parenthesis fails
  // in word().
  while (in.take(' ')) {
    if (in.take('(')) {
      auto filter = read_filter(in);
      if (!filter) return std::nullopt;
      out.filters.push_back(std::move(*filter));
      continue;
    }
    if (!out.filters.empty()) return std::nullopt;
    auto word = in.word();
    if (!word) return std::nullopt;
    out.words.push_back(std::move(*word));
  }
  // done() refuses anything after the rule, be it a second rule, a comment or a carriage return.
  if (!in.take(')') || !in.done()) return std::nullopt;
  return out;
}

// An absolute path in canonical form other than "/": no empty, "." or ".." component, no
// trailing slash. Anything else could name more than the core's command meant.
bool canonical_path(std::string_view path) {
  // "/usr/lib" gives "usr" (1 to 4), then "lib" (5 to 8), and at becomes 9, which ends the loop;
  // "/usr//lib" stops at the empty part at 5.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// For the places where the path varies from profile to profile; those with a set path are compared
// with fixed() instead.
std::optional<std::string> path_filter(const Filter& filter, std::string_view kind) {
  if (filter.kind != kind || !filter.quoted || !canonical_path(filter.value)) return std::nullopt;
  return filter.value;
}

// The operations must come in the given order with nothing added. The filter count is checked here
// too, so callers may index rule.filters only once this has returned true.
bool is_allow(const Rule& rule, std::initializer_list<std::string_view> operations, std::size_t filters) {
  if (rule.action != "allow" || rule.words.size() != operations.size() || rule.filters.size() != filters) return false;
  std::size_t i = 0;
  for (auto operation : operations) {
    if (rule.words[i++] != operation) return false;
  }
  return true;
}

Filter fixed(std::string kind, std::string value) { return Filter{std::move(kind), std::move(value), true}; }

// The lines whose text never changes, by their index in the profile.
constexpr std::array<std::pair<std::size_t, std::string_view>, 6> kFixedLines = {{
    {0, "(version 1)"},
    {1, "(deny default)"},
    {2, "(allow process-fork)"},
    {3, "(allow signal (target self))"},
    {5, "(allow sysctl-read)"},
    {9, "(allow file-read* (subpath \"/Library/Apple/usr/libexec/oah\") (subpath \"/usr/libexec/rosetta\"))"},
}};
constexpr std::string_view kLookupLine =
    "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))";
// Indexes 0 to 10 are required; granted folders start at index 11, and there may be none.
constexpr std::size_t kFolderLines = 11;

// The pieces are views into `text`. A newline at the very end yields a last empty line, which
// read_rule then refuses, so a profile must not end in one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// Line 5: the programs the core may run, /usr/bin/env and its executable.
std::optional<std::string> read_exec(const Rule& rule) {
  if (!is_allow(rule, {"process-exec"}, 2) || rule.filters[0] != fixed("literal", "/usr/bin/env")) return std::nullopt;
  return path_filter(rule.filters[1], "literal");
}

// Line 7: metadata of the parents of what the core reaches; the mounts make those parents.
bool read_metadata(const Rule& rule) {
  // Passing the rule's own filter count lets any number through, and the emptiness check then
  // demands at least one. These paths need only be absolute: "/" passes here, though
  // canonical_path refuses it.
  if (!is_allow(rule, {"file-read-metadata"}, rule.filters.size()) || rule.filters.empty()) return false;
  for (const auto& filter : rule.filters) {
    if (filter.kind != "literal" || !filter.quoted || filter.value.empty() || filter.value.front() != '/') return false;
  }
  return true;
}

// Line 9: the system's own readable paths, the package folder and the executable.
std::optional<std::string> read_package(const Rule& rule, std::string_view executable) {
  static const std::array<Filter, 7> system = {
      fixed("literal", "/"),           fixed("literal", "/usr/bin/env"),
      fixed("subpath", "/usr/lib"),    fixed("subpath", "/System"),
      fixed("subpath", "/private/var/db/timezone"), fixed("subpath", "/dev"),
      fixed("literal", "/private/etc/localtime")};
  // Nine filters in a set order: the seven above at 0 to 6, the package folder at 7 and the
  // executable at 8.
  if (!is_allow(rule, {"file-read*"}, system.size() + 2)) return std::nullopt;
  for (std::size_t i = 0; i < system.size(); ++i) {
    if (rule.filters[i] != system[i]) return std::nullopt;
  }
  if (rule.filters[8] != fixed("literal", std::string(executable))) return std::nullopt;
  return path_filter(rule.filters[7], "subpath");
}

// Line 11: the data folder, writable, and /dev/null.
std::optional<std::string> read_data(const Rule& rule) {
  if (!is_allow(rule, {"file-read*", "file-write*"}, 2) || rule.filters[1] != fixed("literal", "/dev/null")) {
    return std::nullopt;
  }
  return path_filter(rule.filters[0], "subpath");
}

// Lines 12 and on: one granted folder each.
std::optional<CoreProfileFolder> read_folder(const Rule& rule) {
  // The operations decide the access: both of them mean writable, file-read* alone means
  // read-only, and any other set refuses the profile.
  const bool writable = is_allow(rule, {"file-read*", "file-write*"}, 1);
  if (!writable && !is_allow(rule, {"file-read*"}, 1)) return std::nullopt;
  auto path = path_filter(rule.filters[0], "subpath");
  if (!path) return std::nullopt;
  return CoreProfileFolder{std::move(*path), writable};
}

}  // namespace

Result<CoreProfile> CoreProfile::read(std::string_view text) {
  const auto lines = lines_of(text);
  // Must come before the lookups by index below, which reach up to 10.
  if (lines.size() < kFolderLines) return Error::coded("sandbox_refused", kUnknownProfile);
  for (const auto& [index, line] : kFixedLines) {
    if (lines[index] != line) return Error::coded("sandbox_refused", kUnknownProfile);
  }
  if (lines[7] != kLookupLine) return Error::coded("sandbox_refused", kUnknownProfile);
  std::vector<Rule> rules;
  // The fixed lines are parsed as well, which keeps rules[i] in step with lines[i].
  for (const auto line : lines) {
    auto rule = read_rule(line);
    if (!rule) return Error::coded("sandbox_refused", kUnknownProfile);
    rules.push_back(std::move(*rule));
  }
  CoreProfile out;
  auto executable = read_exec(rules[4]);
  if (!executable || !read_metadata(rules[6])) return Error::coded("sandbox_refused", kUnknownProfile);
  out.executable = std::move(*executable);
  auto package = read_package(rules[8], out.executable);
  auto data = read_data(rules[10]);
  if (!package || !data) return Error::coded("sandbox_refused", kUnknownProfile);
  out.package = std::move(*package);
  out.data = std::move(*data);
  for (std::size_t i = kFolderLines; i < rules.size(); ++i) {
    auto folder = read_folder(rules[i]);
    if (!folder) return Error::coded("sandbox_refused", kUnknownProfile);
    out.folders.push_back(std::move(*folder));
  }
  return out;
}

}  // namespace kovra::platform
