#pragma once
// Pages of what conversation_read gives back: a stored tool output (or one JSON field of it) cut
// into pages under the transport ceiling, the field index of a structured output, an original
// conversation entry given whole or page by page with source and page hashes, and entry lists
// bounded to their byte budget. Deterministic functions of their arguments: no I/O, no shared
// state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/output_text.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::history_tools {

inline constexpr std::string_view kSourceChanged = "history_source_changed";
inline constexpr std::string_view kFieldUnavailable = "history_field_unavailable";
inline constexpr std::string_view kFreshSourceReason =
    "Use a fresh history query or select an available source in this conversation.";
inline constexpr std::string_view kPageMetadataTooLarge = "Output page metadata exceeds the transport ceiling";
inline constexpr std::string_view kResultMetadataTooLarge = "history_result_metadata_too_large";
inline constexpr std::string_view kImageUnavailable = "history_image_unavailable";
inline constexpr std::string_view kImageBytesUnavailable = "history_image_bytes_unavailable";

inline constexpr std::size_t kDefaultPageChars = 4000;
inline constexpr std::size_t kMaxPageChars = 8000;

// A history request refused for a source, field or cursor it cannot use: the code, and the one
// sentence that asks the model for a fresh query.
Error fresh_source_refusal(std::string_view code);
inline constexpr std::size_t kPageCeilingBytes = 10000;

// One stored output prepared for paging: its hash and character index are computed once, and the
// text of each field read by pointer is kept, so reading a large output page by page costs time
// in proportion to its size. Not safe for concurrent use.
class OutputPager {
 public:
  explicit OutputPager(std::string payload);

  // The page the read request asks for: `source_hash`, `json_pointer`, `offset` and `limit` are
  // read; `output_ref` and `json_pointer` are copied into the page.
  Result<json::Object> page(const json::Value& request);

  const std::string& source_hash() const noexcept { return hash_; }

 private:
  struct Text {
    std::string text;
    output_text::CharIndex index;
  };
  Result<const Text*> select(const json::Value* pointer);

  Text payload_;
  std::string hash_;
  std::optional<json::Value> document_;
  std::optional<std::string> field_pointer_;  // the field last read by pointer
  Text field_;
};

// One page of a stored output, as OutputPager::page.
Result<json::Object> output_page(std::string_view payload, const json::Value& request);

// {fields, fields_truncated}: the members of a structured output down to three pointer segments,
// with kinds, sizes and short previews. Never fails.
json::Object output_fields(const json::Value& value);

// The result of a `sequence` or `after_sequence` read; any other read's entry comes back as it is.
Result<json::Value> entry_page(json::Value entry, const json::Value& request);

// Keeps the `entries` of a page within their byte budget; oversized rows become excerpts.
Result<void> bound_entry_rows(json::Object& page);

// The refusal of a historical image that cannot be given back.
invocation::RejectedBeforeDispatch image_rejected(std::string_view code, std::string_view reason,
                                                  json::Value sequence, std::uint64_t image_index,
                                                  json::Array image_refs);

}  // namespace kovra::agent_core::history_tools
