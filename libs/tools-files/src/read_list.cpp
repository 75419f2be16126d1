// `read` and `list`.

#include "kovra/tools_files/read_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/base64.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/utf8_check.hpp"
#include "kovra/tools_files/arguments.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/ids.hpp"
#include "kovra/tools_files/image_read.hpp"
#include "kovra/tools_files/paths.hpp"
#include "listing_cache.hpp"

namespace kovra::tools_files {

namespace {

// Answers file reads and folder listings one page at a time, with the position where the next call
// goes on. A read opens the file once, looks at its first bytes and sends it one of three ways: as
// an image, as text loaded whole, or as large text of which only a part is read. Large text is not
// loaded whole, so its hash and line total are null. Text pages end between UTF-8 characters, and
// a listing is a slice of sorted rows.
constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 2000;

struct Paging {
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultLimit;
  std::optional<std::uint64_t> byte_offset;
  bool byte_mode = false;
};

// A limit above 2000 is cut to 2000 rather than refused, and a missing one becomes 200. byte_mode
// tells that the key is present, byte_offset holds its parsed value.
Paging paging(const json::Value& args) {
  Paging p;
  p.offset = arguments::non_negative(args, "offset").value_or(0);
  p.limit = std::min(arguments::non_negative(args, "limit").value_or(kDefaultLimit), kMaxLimit);
  p.byte_offset = arguments::non_negative(args, "byte_offset");
  p.byte_mode = arguments::has(args, "byte_offset");
  return p;
}

// pread leaves the descriptor's own position alone, so a later sequential read still starts at the
// beginning. Short reads are continued and EINTR is retried; a result shorter than max means the
// file ended.
Result<std::string> read_at(int fd, std::uint64_t position, std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    const ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(position + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Byte position after `count` lines starting at `from` (the text's end when it has fewer).
std::size_t after_lines(std::string_view text, std::size_t from, std::uint64_t count) {
  std::size_t pos = from;
  for (std::uint64_t i = 0; i < count && pos < text.size(); ++i) {
    // For "a\nb\nc" from 0 with count 2, pos goes 0, 2, 4 and stops on "c".
    const std::size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return pos;
}

std::uint64_t count_lines(std::string_view text) {
  const auto newlines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // An unterminated last line counts too: "a\nb" and "a\nb\n" both give 2, empty text gives 0.
  return newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

Result<json::Value> whole_text(std::string_view path, Fd fd, const Paging& p) {
  KOVRA_TRY(std::string bytes, read_whole_file(std::move(fd)));
  if (!unicode::is_valid_utf8(bytes)) return message_error(text::kNotUtf8Whole);
  const std::string_view all(bytes);
  const std::uint64_t total = count_lines(all);
  const std::size_t line_start = p.offset >= total ? all.size() : after_lines(all, 0, p.offset);
  const std::size_t start =
      p.byte_offset ? static_cast<std::size_t>(std::min<std::uint64_t>(*p.byte_offset, all.size())) : line_start;
  // A caller's byte offset can fall inside a multi-byte character. The page would then begin with
  // broken text, so the call is refused instead of the offset being moved.
  if (start < all.size() && paths::is_continuation(static_cast<unsigned char>(all[start]))) {
    return message_error(text::kByteOffsetBoundary);
  }
  const std::size_t bound = p.byte_mode ? all.size() : after_lines(all, line_start, p.limit);
  // The nearest of file end, byte cap and line bound wins; the loop below then backs off to the
  // first byte of a character that the cap has split.
  std::size_t end = std::min({all.size(), start + kPageBytes, bound});
  while (end < all.size() && end > start && paths::is_continuation(static_cast<unsigned char>(all[end]))) --end;
  json::Object out;
  out.emplace("path", path);
  out.emplace("hash", hash(all));
  out.emplace("content", all.substr(start, end - start));
  out.emplace("start_line", p.offset + 1);
  // In line mode, a page that reached its line bound can go on by lines: offset 200 and limit 200
  // of 450 lines give 400, and the page after that gives 450. A page stopped by the byte cap can
  // only go on from next_byte_offset.
  if (end == bound) {
    out.emplace("next_offset", std::min(total, p.offset + p.limit));
  } else {
    out.emplace("next_offset", nullptr);
  }
  out.emplace("next_byte_offset", static_cast<std::uint64_t>(end));
  out.emplace("truncated", end < all.size());
  out.emplace("total_lines", total);
  return json::Value(std::move(out));
}

// Position after skipping `count` lines from the start, within the scan budget.
Result<std::uint64_t> skip_lines(int fd, std::uint64_t size, std::uint64_t count) {
  char buffer[8192];
  std::uint64_t consumed = 0;
  std::uint64_t skipped = 0;
  while (skipped < count && consumed < kSkipBudget) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buffer), kSkipBudget - consumed));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(consumed));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    std::size_t pos = 0;
    while (skipped < count) {
      const std::size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) break;
      ++skipped;
      pos = nl + 1;
    }
    // Until the last wanted newline is found the whole chunk is passed over, so a line may span
    // chunks. In the final chunk only the part through that newline counts: "a\nb\nc" with count 2
    // adds 4.
    consumed += skipped < count ? chunk.size() : pos;
  }
  // Running out of budget is an error only for a file larger than the budget. A file with too few
  // lines yields its end position instead.
  if (size > kSkipBudget && consumed >= kSkipBudget) return message_error(text::kLineOffsetBudget);
  return consumed;
}

Result<json::Value> large_text(std::string_view path, Fd fd, std::uint64_t size, const Paging& p) {
  std::uint64_t position = 0;
  const bool byte_mode = p.byte_offset.has_value();
  if (byte_mode) {
    if (*p.byte_offset > size) return message_error(text::kByteOffsetPastEnd);
    position = *p.byte_offset;
  } else if (p.offset > 0) {
    KOVRA_TRY(position, skip_lines(fd.get(), size, p.offset));
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLargeReadBytes, size - position));
  KOVRA_TRY(std::string got, read_at(fd.get(), position, want));
  std::size_t page = got.size();
  if (!byte_mode) {
    page = after_lines(got, 0, p.limit);
  }
  page = std::min(page, kPageBytes);
  std::string_view content(got.data(), page);
  if (const auto check = unicode::scan_utf8(content); !check.valid) {
    // A definitely bad sequence is an error, and so is an unfinished character when nothing was
    // read beyond the page. What remains is a character split by the page's own cut.
    if (check.error_len || page == got.size()) return message_error(text::kLargeNotUtf8);
    // A UTF-8 character has at most four bytes, so this window shows whether the split one is
    // complete in the bytes read. It is then left out of this page, and next_byte_offset points at
    // its first byte.
    const auto rest = unicode::scan_utf8(std::string_view(got).substr(check.valid_up_to, 4));
    if (rest.valid_up_to == 0) return message_error(text::kLargeCutNoChar);
    content = content.substr(0, check.valid_up_to);
  }
  const std::uint64_t next = position + content.size();
  json::Object out;
  out.emplace("path", path);
  out.emplace("hash", nullptr);
  out.emplace("content", content);
  out.emplace("file_size_bytes", size);
  if (byte_mode) {
    out.emplace("start_line", nullptr);
  } else {
    out.emplace("start_line", p.offset + 1);
  }
  out.emplace("next_byte_offset", next);
  out.emplace("truncated", next < size);
  out.emplace("total_lines", nullptr);
  out.emplace("next_offset", nullptr);
  out.emplace("whole_file_hash_available", false);
  return json::Value(std::move(out));
}

Result<json::Value> image(std::string_view path, Fd fd, std::uint64_t size, std::string_view mime) {
  if (size > kImageLimit) return message_error(text::kImageTooLarge);
  // One byte past the limit is asked for, so a file that grew after its size was taken is still
  // caught.
  KOVRA_TRY(std::string bytes, read_at(fd.get(), 0, kImageLimit + 1));
  fd.reset();
  if (bytes.size() > kImageLimit) return message_error(text::kImageTooLarge);
  // Hashed before the move and before any scaling, so the hash describes the file and not the
  // returned picture.
  std::string digest = hash(bytes);
  KOVRA_TRY(image_read::PreparedImage prepared, image_read::prepare(std::move(bytes), mime));
  json::Object out;
  out.emplace("path", path);
  out.emplace("hash", std::move(digest));
  out.emplace("source", "attached_file");
  out.emplace("observation_id", new_id());
  out.emplace("content_type", prepared.mime);
  out.emplace("width", prepared.width);
  out.emplace("height", prepared.height);
  out.emplace("image_base64", base64::encode(prepared.bytes));
  if (prepared.scaled_from) {
    json::Object from;
    from.emplace("width", prepared.scaled_from->width);
    from.emplace("height", prepared.scaled_from->height);
    out.emplace("scaled_from", std::move(from));
  }
  return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> read(const Workspace& call, std::string_view path, const json::Value& args) {
  KOVRA_TRY(OpenFile file, open_regular_file(call, path));
  KOVRA_TRY(std::string head, read_at(file.fd.get(), 0, 12));
  if (auto mime = image_read::image_mime(head)) return image(path, std::move(file.fd), file.size, *mime);
  const Paging p = paging(args);
  if (file.size <= kWholeFileLimit) return whole_text(path, std::move(file.fd), p);
  return large_text(path, std::move(file.fd), file.size, p);
}

bool is_staging_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".kovra-";
  constexpr std::string_view kSuffix = ".tmp";
  // 7 + 36 + 4 = 47 bytes. The exact length also keeps the substr calls below in range.
  if (name.size() != kPrefix.size() + 36 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view id = name.substr(kPrefix.size(), 36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The dashes part the id into groups of 8, 4, 4, 4 and 12 lowercase hex digits; an uppercase
    // digit makes the name an ordinary one.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<json::Value> list(const Workspace& call, std::string_view path, const json::Value& args) {
  KOVRA_TRY(Fd dir, open_folder(call, path));
  KOVRA_TRY(auto rows, listing::sorted(dir.get()));
  const auto offset = arguments::non_negative(args, "offset").value_or(0);
  // Clamped before kListPage is added, so a huge offset cannot overflow: offset 900 with 5 rows
  // gives begin and end 5, an empty page that is not truncated.
  const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(offset, rows->size()));
  const std::size_t end = std::min(rows->size(), begin + kListPage);
  json::Array entries;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& row = (*rows)[i];
    json::Object e;
    e.emplace("name", row.name);
    e.emplace("directory", row.directory);
    e.emplace("symlink", row.symlink);
    entries.push_back(std::move(e));
  }
  json::Object out;
  out.emplace("entries", std::move(entries));
  out.emplace("next_offset", static_cast<std::uint64_t>(end));
  out.emplace("truncated", end < rows->size());
  return json::Value(std::move(out));
}

}  // namespace kovra::tools_files
