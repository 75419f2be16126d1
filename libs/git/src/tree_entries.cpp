// Reading a NUL-separated tree listing.

#include "kovra/git/tree_entries.hpp"

#include <optional>

#include "kovra/base/unicode.hpp"
#include "kovra/git/git_runner.hpp"

namespace kovra::git {
namespace {

std::vector<std::string_view> header_fields(std::string_view header) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  std::size_t start = 0;
  bool in_field = false;
  while (at < header.size()) {
    const std::size_t here = at;
    const bool space = unicode::is_white_space(unicode::next(header, at));
    if (space && in_field) fields.push_back(header.substr(start, here - start));
    if (!space && !in_field) start = here;
    in_field = !space;
  }
  if (in_field) fields.push_back(header.substr(start));
  return fields;
}

std::optional<EntryKind> kind_of(std::string_view mode, std::string_view type) {
  if (mode == "100644" && type == "blob") return EntryKind::File;
  if (mode == "100755" && type == "blob") return EntryKind::Executable;
  if (mode == "120000" && type == "blob") return EntryKind::Link;
  if (mode == "160000" && type == "commit") return EntryKind::Submodule;
  return std::nullopt;
}

bool relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<TreeEntry> read_record(std::string_view record) {
  const auto tab = record.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto header = record.substr(0, tab);
  const auto path = record.substr(tab + 1);
  if (!unicode::is_valid_utf8(header)) return std::nullopt;
  const auto fields = header_fields(header);
  if (fields.size() != 3 || !object_id(fields[2])) return std::nullopt;
  const auto kind = kind_of(fields[0], fields[1]);
  if (!kind || !relative_path(path)) return std::nullopt;
  return TreeEntry{std::string(path), std::string(fields[2]), *kind};
}

}  // namespace

bool object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::vector<TreeEntry>> parse_tree(std::string_view output) {
  std::vector<TreeEntry> entries;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    const auto record = output.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    auto entry = read_record(record);
    if (!entry) return Error::coded(kTreeInvalid);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace kovra::git
