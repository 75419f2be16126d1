// Pages of a stored tool output and its field index. A page is the largest prefix of the asked
// window whose compact JSON, metadata included, stays under the transport ceiling; the size is
// found by a fixed binary search so that every reader cuts the same pages.

#include <string>
#include <vector>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::history_tools {
namespace {

using output_text::compact_size;

constexpr std::size_t kMaxFields = 24;
constexpr std::size_t kMaxPointerBytes = 512;
constexpr std::size_t kFieldsBudget = 4096;
constexpr std::size_t kPreviewChars = 160;
constexpr std::size_t kListedDepth = 2;  // members below this depth have their own members listed

// Treats an explicit null like a missing member, so optional request fields can be sent as null.
const json::Value* present(const json::Value& request, std::string_view name) {
  const auto* o = request.if_object();
  const auto* v = o ? o->if_contains(name) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

// Used to echo a request member into the page: it is copied whatever its kind, and a missing one
// becomes null.
json::Value copied(const json::Value& request, std::string_view name) {
  const auto* o = request.if_object();
  const auto* v = o ? o->if_contains(name) : nullptr;
  return v ? *v : json::Value();
}

// A string yields its raw content without quotes or escapes; other kinds yield compact JSON. Page
// offsets count characters of this text.
std::string field_text(const json::Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::to_string(v);
}

// The window of a page as the model is shown it (well-formed), with the byte offset and the
// escaped compact-JSON size of each of its prefixes, in characters.
class WindowText {
 public:
  explicit WindowText(std::string_view window) : text_(output_text::well_formed(window)) {
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const auto b = static_cast<unsigned char>(text_[i]);
      // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The
      // text must be well formed for this count to be right.
      if ((b & 0xC0) != 0x80) {
        offsets_.push_back(i);
        escaped_.push_back(escaped);
      }
      escaped += escaped_byte_size(b);
    }
    // A closing entry makes the full length a valid prefix. For the text a"é the offsets are 0, 1,
    // 2, 4 and the escaped sizes 0, 1, 3, 5: the quote costs two bytes and é its own two.
    offsets_.push_back(text_.size());
    escaped_.push_back(escaped);
  }

  std::size_t escaped(std::size_t chars) const { return escaped_[std::min(chars, escaped_.size() - 1)]; }
  std::string prefix(std::size_t chars) const {
    return text_.substr(0, offsets_[std::min(chars, offsets_.size() - 1)]);
  }

 private:
  static std::size_t escaped_byte_size(unsigned char b) {
    if (b == '"' || b == '\\' || b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r') return 2;
    return b < 0x20 ? 6 : 1;
  }

  std::string text_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> escaped_;
};

struct PageFrame {
  // Borrowed from the pager, which must outlive the frame.
  const std::string* hash;
  json::Value output_ref;
  json::Value json_pointer;
  std::uint64_t start;
  std::uint64_t total;
};

// `u` is the number of characters the page covers and is passed apart from `text`, so that a probe
// with empty text still carries the numbers of the real page. With start 100, u 50 and total 400,
// the next offset is 150 and 250 characters are left out after it.
json::Object build_page(const PageFrame& f, std::string text, std::uint64_t u) {
  const std::uint64_t end = f.start + u;
  json::Object p;
  p["source_hash"] = *f.hash;
  p["output_ref"] = f.output_ref;
  p["json_pointer"] = f.json_pointer;
  p["offset"] = f.start;
  p["text"] = std::move(text);
  p["total_chars"] = f.total;
  p["next_offset"] = end < f.total ? json::Value(end) : json::Value();
  p["range_end_exclusive"] = end;
  p["omitted_prefix_chars"] = f.start;
  p["omitted_suffix_chars"] = f.total - end;
  p["truncated"] = f.start > 0 || end < f.total;
  p["page_contains_entire_field"] = f.start == 0 && u == f.total;
  p["content_trust"] = tool_output::kContentTrust;
  return p;
}

std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::bool_: return "boolean";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
    default: return "number";
  }
}

json::Object field_record(const std::string& pointer, const json::Value& v) {
  json::Object r;
  r["json_pointer"] = pointer;
  r["kind"] = kind_name(v);
  if (v.is_string()) {
    const std::string_view s = v.get_string();
    const std::size_t chars = output_text::char_count(s);
    r["total_chars"] = chars;
    r["preview"] = output_text::prefix(s, kPreviewChars);
    r["preview_truncated"] = chars > kPreviewChars;
  } else {
    // Only strings have a length and a preview. Other scalars carry their value, while arrays and
    // objects show just their kind, with members listed in records of their own where the walk
    // reaches them.
    r["total_chars"] = nullptr;
    if (!v.is_array() && !v.is_object()) r["value"] = v;
  }
  return r;
}

struct FieldWalk {
  json::Array fields;
  // Starts at 2 for the brackets of an empty array.
  std::size_t size = 2;  // compact size of `fields`
  bool truncated = false;

  // Appends the record when the list stays within its budget and can be written.
  bool push(json::Object record) {
    const std::size_t separator = fields.empty() ? 0 : 1;
    // Also keeps the unsigned subtraction below from wrapping. A first record of 40 bytes brings
    // the size to 42, and a second of 50 brings it to 93 with its comma.
    if (size + separator > kFieldsBudget) return false;
    auto own = compact_size(record, kFieldsBudget - size - separator);
    if (!own) return false;
    size += separator + *own;
    fields.push_back(std::move(record));
    return true;
  }

  // Lists members before their own members, and does not enter arrays. With a depth limit of 2,
  // /a, /a/b and /a/b/c are listed but nothing under /a/b/c.
  void walk(const json::Value& value, const std::string& prefix, std::size_t depth) {
    const auto* object = value.if_object();
    if (!object) return;
    for (const auto& m : *object) {
      const std::string pointer = prefix + "/" + json_schema::escape_pointer_segment(m.key());
      if (pointer.size() > kMaxPointerBytes || fields.size() >= kMaxFields) {
        truncated = true;
        // Goes on instead of stopping, so a later member with a shorter pointer can still be
        // listed. Members of a skipped one are not visited.
        continue;
      }
      if (!push(field_record(pointer, m.value()))) {
        truncated = true;
        continue;
      }
      if (depth < kListedDepth) walk(m.value(), pointer, depth + 1);
    }
  }
};

}  // namespace

// The hash and index are taken from the payload before it is moved into place; moving it earlier
// would leave them describing an empty or unspecified string.
OutputPager::OutputPager(std::string payload) : hash_(sha256_hex(payload)) {
  payload_.index = output_text::CharIndex(payload);
  payload_.text = std::move(payload);
}

// Returns a pointer into this pager. The last selected field is cached, and selecting another
// pointer overwrites it, so an earlier result must not be used after that.
Result<const OutputPager::Text*> OutputPager::select(const json::Value* pointer) {
  if (!pointer || !pointer->is_string()) return &payload_;
  const std::string_view path = pointer->get_string();
  if (field_pointer_ && *field_pointer_ == path) return &field_;
  // Parsed only when a field is first asked for and then kept, so paging through the whole payload
  // works even if it is not JSON.
  if (!document_) {
    KOVRA_TRY(auto parsed, json::parse(payload_.text));
    document_ = std::move(parsed);
  }
  boost::system::error_code ec;
  const json::Value* found = document_->find_pointer(path, ec);
  if (!found || ec) {
    return fresh_source_refusal(kFieldUnavailable);
  }
  field_.text = field_text(*found);
  field_.index = output_text::CharIndex(field_.text);
  field_pointer_ = std::string(path);
  return &field_;
}

Result<json::Object> OutputPager::page(const json::Value& request) {
  // The check is optional: without a text hash in the request, the page is cut from the current
  // payload.
  if (const auto* expected = present(request, "source_hash"); expected && expected->is_string()) {
    if (expected->get_string() != hash_) {
      return fresh_source_refusal(kSourceChanged);
    }
  }
  KOVRA_TRY(const Text* selected, select(present(request, "json_pointer")));
  const std::string_view text = selected->text;
  const std::uint64_t total = selected->index.chars();
  const std::uint64_t offset = json::non_negative(present(request, "offset")).value_or(0);
  // An offset past the end is pulled back to the end and yields an empty page, not an error.
  const std::uint64_t start = std::min<std::uint64_t>(offset, total);
  std::uint64_t length = kDefaultPageChars;
  if (auto limit = json::non_negative(present(request, "limit"))) {
    // A limit of 0 becomes 1, so a page that is not at the end always asks for some text.
    length = std::clamp<std::uint64_t>(*limit, 1, kMaxPageChars);
  }

  const std::size_t from = selected->index.offset(text, start);
  // Since start is at most total, the subtraction cannot wrap, and taking the minimum first keeps
  // a huge length out of the sum.
  const std::size_t to = selected->index.offset(text, start + std::min(length, total - start));
  const std::string_view window = text.substr(from, to - from);
  const std::uint64_t window_chars = std::min(length, total - start);

  const PageFrame frame{&hash_, copied(request, "output_ref"), copied(request, "json_pointer"), start, total};
  const WindowText shown(window);
  // The size of a page is that of the same page with an empty text plus the escaped bytes of its
  // text, so a probe measures only the metadata.
  auto fits = [&](std::uint64_t u) {
    const auto k = static_cast<std::size_t>(u);
    // Measured anew for each probe because the metadata varies with `u`: numbers gain digits, and
    // next_offset turns to null at the end.
    auto metadata = compact_size(build_page(frame, std::string(), u), kPageCeilingBytes);
    return metadata && *metadata + shown.escaped(k) <= kPageCeilingBytes;
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = window_chars;
  while (lo < hi) {
    // Rounds up so that the range always shrinks. With lo 4 and hi 5 the probe is 5; rounding down
    // would probe 4 and, if it fits, repeat forever.
    const std::uint64_t mid = (lo + hi + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Not even one character fits beside the metadata. An empty page here would give its own offset
  // as the next one, and a reader following it would make no progress.
  if (lo == 0 && start != total) return Error::coded("output_page_too_large", kPageMetadataTooLarge);
  return build_page(frame, shown.prefix(static_cast<std::size_t>(lo)), lo);
}

// Copies, hashes and indexes the payload for a single page; for several pages of one payload, a
// kept OutputPager does that work once.
Result<json::Object> output_page(std::string_view payload, const json::Value& request) {
  OutputPager pager{std::string(payload)};
  return pager.page(request);
}

json::Object output_fields(const json::Value& value) {
  FieldWalk walk;
  walk.walk(value, "", 0);
  json::Object out;
  out["fields"] = std::move(walk.fields);
  out["fields_truncated"] = walk.truncated;
  return out;
}

}  // namespace kovra::agent_core::history_tools
