// The find/search walk.

#include "kovra/tools_files/lookup.hpp"

#include <algorithm>

#include "kovra/base/unicode.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/paths.hpp"
#include "kovra/tools_files/read_list.hpp"

namespace kovra::tools_files {

std::string query_fingerprint(std::string_view root, std::string_view tool, std::string_view directory,
                              std::string_view query) {
  json::Array parts;
  parts.emplace_back(paths::lossy(root));
  parts.emplace_back(tool);
  parts.emplace_back(paths::lossy(directory));
  parts.emplace_back(query);
  return hash(json::to_string(json::Value(std::move(parts))));
}

namespace {

std::string_view reason_of(const Error& error) {
  switch (io_kind(error)) {
    case IoKind::not_found: return "file_not_found";
    case IoKind::permission_denied: return "file_access_denied";
    case IoKind::not_directory: return "file_not_directory";
    case IoKind::other: return "file_read_failed";
    case IoKind::not_io: break;
  }
  return "unreadable_or_over_2MB";
}

struct Position {
  std::uint64_t entry = 0;
  std::uint64_t line = 0;
};

std::uint64_t count_member(const json::Object& cursor, std::string_view name) {
  const json::Value* v = cursor.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

class Walk {
 public:
  Walk(const Workspace& call, std::string_view tool, std::string_view query, std::string fingerprint, Position from)
      : call_(call), search_(tool == "search"), query_(query), fingerprint_(std::move(fingerprint)), from_(from) {}

  Result<json::Value> run(std::string_view directory);

 private:
  // Answers the line to resume at when the page filled up inside the file.
  std::optional<std::uint64_t> search_file(const std::string& path, const std::string& shown);
  void skip(std::string path, std::string_view reason);
  json::Value page(std::optional<Position> next) const;

  const Workspace& call_;
  bool search_;
  std::string_view query_;
  std::string fingerprint_;
  Position from_;
  std::uint64_t position_ = 0;
  std::uint64_t examined_ = 0;
  json::Array matches_;
  json::Array details_;
  std::uint64_t skipped_ = 0;
};

void Walk::skip(std::string path, std::string_view reason) {
  ++skipped_;
  if (details_.size() >= kSkipDetails) return;
  json::Object detail;
  detail.emplace("path", paths::lossy(path));
  detail.emplace("reason", reason);
  details_.push_back(std::move(detail));
}

std::optional<std::uint64_t> Walk::search_file(const std::string& path, const std::string& shown) {
  auto opened = open_regular_file(call_, path);
  if (!opened) {
    skip(path, reason_of(opened.error()));
    return std::nullopt;
  }
  if (opened->size > kWholeFileLimit) {
    skip(path, "unreadable_or_over_2MB");
    return std::nullopt;
  }
  auto bytes = read_whole_file(std::move(opened->fd));
  if (!bytes) {
    skip(path, reason_of(bytes.error()));
    return std::nullopt;
  }
  if (!unicode::is_valid_utf8(*bytes)) {
    skip(path, "not_utf8");
    return std::nullopt;
  }
  const std::string_view text(*bytes);
  const std::uint64_t first = position_ == from_.entry ? from_.line : 0;
  std::size_t pos = 0;
  for (std::uint64_t index = 0; pos < text.size(); ++index) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (index < first || line.find(query_) == std::string_view::npos) continue;
    if (matches_.size() >= kMaxMatches) return index;
    const std::size_t keep = unicode::prefix_bytes(line, kMatchChars);
    json::Object match;
    match.emplace("path", shown);
    match.emplace("line", index + 1);
    match.emplace("text", line.substr(0, keep));
    match.emplace("text_truncated", keep < line.size());
    matches_.push_back(std::move(match));
  }
  return std::nullopt;
}

json::Value Walk::page(std::optional<Position> next) const {
  json::Object out;
  out.emplace("matches", matches_);
  out.emplace("visited", examined_);
  out.emplace("truncated", next.has_value());
  if (next) {
    json::Object cursor;
    cursor.emplace("entry", next->entry);
    cursor.emplace("line", next->line);
    cursor.emplace("fingerprint", fingerprint_);
    out.emplace("next_cursor", std::move(cursor));
  } else {
    out.emplace("next_cursor", nullptr);
  }
  out.emplace("skipped", details_);
  out.emplace("consistency", "live");
  json::Object coverage;
  coverage.emplace("scope", "current_call");
  coverage.emplace("complete", skipped_ == 0 && !next);
  coverage.emplace("skipped_count", skipped_);
  coverage.emplace("skipped_details_truncated", details_.size() < skipped_);
  out.emplace("coverage", std::move(coverage));
  return json::Value(std::move(out));
}

Result<json::Value> Walk::run(std::string_view directory) {
  std::vector<std::string> stack{std::string(directory)};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    auto opened = open_directory_beneath(call_.root_handle.get(), dir);
    // A withheld folder is not part of the tree: the walk passes it by as it passes a link by,
    // and a walk that starts in one is refused as outside the workspace.
    if (opened) {
      if (auto refused = refuse_withheld(call_, *opened); !refused) {
        if (dir == directory) return std::move(refused).error();
        continue;
      }
    }
    Result<std::vector<DirectoryEntry>> listed = opened ? read_directory(opened->get()) : std::move(opened).error();
    if (!listed) {
      if (dir == directory) {
        json::Object evidence;
        evidence.emplace("path", paths::lossy(directory));
        const std::string_view reason = reason_of(listed.error());
        return rejection(std::string(reason == "unreadable_or_over_2MB" ? "file_read_failed" : reason),
                         std::string(text::kSearchDirectory), std::move(evidence));
      }
      skip(dir, reason_of(listed.error()));
      continue;
    }
    auto entries = std::move(listed).value();
    // Staging files of writes in progress (or a crash's leftovers) are never part of the tree.
    std::erase_if(entries, [](const DirectoryEntry& e) { return is_staging_name(e.name); });
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> subdirectories;
    for (const auto& entry : entries) {
      const std::string path = dir + "/" + entry.name;
      if (entry.type == EntryType::directory) subdirectories.push_back(path);
      if (position_ < from_.entry) {
        ++position_;
        continue;
      }
      if (examined_ >= kMaxExamined || matches_.size() >= kMaxMatches) return page(Position{position_, 0});
      ++examined_;
      if (entry.type != EntryType::symlink) {
        const std::string shown = paths::lossy(path);
        if (!search_) {
          if (shown.find(query_) != std::string::npos) {
            json::Object match;
            match.emplace("path", shown);
            matches_.push_back(std::move(match));
          }
        } else if (entry.type == EntryType::file) {
          if (auto line = search_file(path, shown)) return page(Position{position_, *line});
        }
      }
      ++position_;
    }
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) stack.push_back(std::move(*it));
  }
  return page(std::nullopt);
}

}  // namespace

Result<json::Value> lookup(const Workspace& call, std::string_view tool, std::string_view directory,
                           std::string_view query, const json::Value& cursor) {
  std::string fingerprint = query_fingerprint(call.root, tool, directory, query);
  Position from;
  if (!cursor.is_null()) {
    const json::Value* mark = cursor.is_object() ? cursor.get_object().if_contains("fingerprint") : nullptr;
    if (mark == nullptr || !mark->is_string() || mark->get_string() != fingerprint) {
      return rejection("file_query_cursor_mismatch", std::string(text::kCursorMismatch), nullptr);
    }
    from.entry = count_member(cursor.get_object(), "entry");
    from.line = count_member(cursor.get_object(), "line");
  }
  Walk walk(call, tool, query, std::move(fingerprint), from);
  return walk.run(directory);
}

}  // namespace kovra::tools_files
