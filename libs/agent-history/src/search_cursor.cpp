// Paging cursors: the compact JSON {id, offset} in unpadded base64url. Decoding accepts only what
// the encoder could have written (plus the two-element array form), so a cursor the agent
// altered is refused rather than guessed at.

#include <algorithm>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_history/search_hits.hpp"
#include "kovra/base/base64.hpp"

namespace kovra::agent_history::engine {

using agent_core::history_tools::fresh_source_refusal;

namespace {

bool is_url_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // '+', '/' and '=' are refused here, before the replacements below would make them
  // indistinguishable from translated symbols. A last group of a single symbol carries only 6
  // bits, less than a byte, so such a length cannot be valid.
  if (!std::all_of(text.begin(), text.end(), is_url_symbol) || text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // Restores the padding that the encoder strips: 10 symbols get two '=', 11 get one, and 12 get
  // none because of the outer modulo.
  standard.append((4 - standard.size() % 4) % 4, '=');
  auto bytes = base64::decode_strict(standard);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The member names of the top-level object of a JSON text that the strict reader accepted, each
// as written (the reader itself keeps only the last of two equal names).
std::vector<std::string> top_level_names(std::string_view text) {
  // A small scan that tracks nesting depth and steps over whole strings, so braces inside a string
  // never change the depth. It leans on the text being valid JSON already.
  std::vector<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    const std::size_t open = i;
    // Ends with `i` on the closing quote. The character after a backslash is skipped, so an
    // escaped quote does not end the string.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    std::size_t next = i + 1;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
      ++next;
    }
    // A string followed by a colon is a member name, otherwise it is a value. Depth 1 leaves out
    // the names of nested objects.
    if (depth != 1 || next >= text.size() || text[next] != ':') continue;
    auto name = json::parse(text.substr(open, i + 1 - open));
    if (name && name->is_string()) names.emplace_back(name->get_string());
  }
  return names;
}

// A number may be held as signed or unsigned, so both are accepted. Negative numbers, fractions
// and other types give nothing.
std::optional<std::uint64_t> unsigned_of(const json::Value& value) {
  if (value.is_uint64()) return value.as_uint64();
  if (value.is_int64() && value.as_int64() >= 0) return static_cast<std::uint64_t>(value.as_int64());
  return std::nullopt;
}

std::optional<Cursor> cursor_of(const json::Value& value, std::string_view text) {
  // The array form is id first, then offset: ["abc",20] opens id "abc" at offset 20.
  if (const auto* pair = value.if_array()) {
    if (pair->size() != 2 || !(*pair)[0].is_string()) return std::nullopt;
    const auto offset = unsigned_of((*pair)[1]);
    if (!offset) return std::nullopt;
    return Cursor{std::string((*pair)[0].get_string()), *offset};
  }
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto names = top_level_names(text);
  // Each name must appear exactly once: {"id":"a","id":"b","offset":0} is refused, although the
  // parsed object holds just one id. The check also guarantees that both at() calls below find
  // their member.
  for (const std::string_view name : {"id", "offset"}) {
    if (std::count(names.begin(), names.end(), name) != 1) return std::nullopt;
  }
  const auto& id = object->at("id");
  const auto offset = unsigned_of(object->at("offset"));
  if (!id.is_string() || !offset) return std::nullopt;
  return Cursor{std::string(id.get_string()), *offset};
}

}  // namespace

// The offset counts hits from the start of the frozen result, not from the current page.
std::string encode_cursor(std::string_view id, std::uint64_t offset) {
  json::Object cursor;
  cursor["id"] = id;
  cursor["offset"] = offset;
  return base64url_encode(json::to_string(cursor));
}

Result<Cursor> decode_cursor(std::string_view text) {
  // Checking the length first bounds the work spent on decoding. This and the later failures give
  // the same refusal, so a caller cannot tell which step rejected the text.
  if (text.size() > kCursorBytes) return fresh_source_refusal(kInvalidCursor);
  const auto bytes = base64url_decode(text);
  if (!bytes) return fresh_source_refusal(kInvalidCursor);
  auto value = json::parse(*bytes);
  if (!value) return fresh_source_refusal(kInvalidCursor);
  auto cursor = cursor_of(*value, *bytes);
  if (!cursor) return fresh_source_refusal(kInvalidCursor);
  return std::move(*cursor);
}

}  // namespace kovra::agent_history::engine
