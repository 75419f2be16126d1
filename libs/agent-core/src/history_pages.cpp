// Original conversation entries as conversation_read gives them back: whole when small, else one
// page of a field or of the projected read envelope, stamped with the hash of the entry's message
// (source hash) and of the paged text (page hash) so that a continuation over a changed entry is
// refused; entry lists bounded to their byte budget.

#include <string>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::history_tools {
namespace {

using output_text::compact_size;

constexpr std::size_t kWholeEntryBytes = 10000;
constexpr std::size_t kEntryPageBytes = 11000;
// Stays below kRowsBytes, so a single row at its ceiling of 8000 still fits the 9500 of the whole
// list and a list with rows does not come back empty.
constexpr std::size_t kRowBytes = 8000;
constexpr std::size_t kRowsBytes = 9500;
constexpr std::size_t kExcerptChars = 1200;

// A null member counts as absent, so explicit nulls in a request act like arguments left out.
const json::Value* present(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && !v->is_null() ? v : nullptr;
}

const json::Value* member(const json::Value& v, std::string_view name) {
  const auto* o = v.if_object();
  return o ? o->if_contains(name) : nullptr;
}

json::Value copy_or_null(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  return m ? *m : json::Value();
}

// Writes the JSON straight into the digest, without building the text in memory first.
std::string hash_of_value(const json::Value& v) {
  Sha256 digest;
  json::write(digest, v);
  return digest.finish_hex();
}

void strip_run_members(json::Value& v) {
  if (auto* o = v.if_object()) {
    o->erase("run_id");
    o->erase("run_status");
  }
}

// Anything without a message or a string role is not a lifecycle notice, so it stays in the
// envelope.
bool is_lifecycle(const json::Value& neighbor) {
  const auto* message = member(neighbor, "message");
  const auto* role = message ? member(*message, "role") : nullptr;
  return role && role->is_string() && role->get_string() == "runtime_lifecycle";
}

// The entry without what changes while the entry itself does not: run states and lifecycle
// notices of the neighbours.
json::Value envelope_of(const json::Value& entry) {
  // A copy, because exact_entry still needs the untouched entry for its run members, its
  // neighbours and the whole-entry answer.
  json::Value envelope = entry;
  strip_run_members(envelope);
  auto* o = envelope.if_object();
  if (!o) return envelope;
  if (auto* entries = o->if_contains("entries"); entries && entries->is_array()) {
    for (auto& e : entries->get_array()) strip_run_members(e);
  }
  if (auto* neighbors = o->if_contains("neighbors"); neighbors && neighbors->is_array()) {
    json::Array kept;
    for (auto& n : neighbors->get_array()) {
      // Dropped rather than trimmed: a lifecycle notice turning up beside an entry would otherwise
      // change the page hash and refuse a continuation of unchanged content.
      if (is_lifecycle(n)) continue;
      strip_run_members(n);
      kept.push_back(std::move(n));
    }
    *neighbors = std::move(kept);
  }
  return envelope;
}

// Puts the arguments that read a neighbour in place of its content. The neighbors value of 0 keeps
// that follow-up read to the one entry.
json::Array neighbor_references(const json::Array& neighbors) {
  json::Array refs;
  for (const auto& n : neighbors) {
    json::Object ref;
    ref["sequence"] = copy_or_null(n, "sequence");
    ref["run_id"] = copy_or_null(n, "run_id");
    ref["run_status"] = copy_or_null(n, "run_status");
    json::Object read_with;
    read_with["sequence"] = copy_or_null(n, "sequence");
    read_with["neighbors"] = 0;
    ref["read_with"] = std::move(read_with);
    refs.push_back(std::move(ref));
  }
  return refs;
}

// Starts from the complete request so that entry_pointer and the other arguments carry over, then
// sets where to go on and both hashes that exact_entry checks on the next call.
json::Object continuation(const json::Object& request, json::Value entry_offset, const std::string& source_hash,
                          const std::string& page_hash) {
  json::Object read_with = request;
  read_with["entry_offset"] = std::move(entry_offset);
  read_with["source_hash"] = source_hash;
  read_with["page_hash"] = page_hash;
  return read_with;
}

// Signed and unsigned numbers are both accepted because JSON values may hold either; a missing,
// negative or non-integer value gives 0.
std::uint64_t number_or_zero(const json::Value* v) {
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Halves the page's text until the page fits its ceiling.
Result<void> fit_page(json::Object& page, const json::Object& request, const std::string& source_hash,
                      const std::string& page_hash) {
  // Each round halves the text and recomputes every field that depends on its length. A page at
  // offset 200 with 1000 characters of 5000 becomes 500 characters with next_offset 700 and 4300
  // characters omitted after it.
  while (!compact_size(page, kEntryPageBytes)) {
    const auto* text = page.if_contains("text");
    const std::string_view current = text && text->is_string() ? std::string_view(text->get_string()) : "";
    const std::size_t n = output_text::char_count(current);
    // With fewer than two characters there is nothing left to halve, so the size comes from the
    // other members; this check also ends the loop.
    if (n < 2) return Error::coded(kResultMetadataTooLarge);
    const std::uint64_t kept = n / 2;
    const std::uint64_t end = number_or_zero(page.if_contains("offset")) + kept;
    std::string shorter = output_text::prefix(current, kept);
    page["text"] = std::move(shorter);
    page["next_offset"] = end;
    page["range_end_exclusive"] = end;
    const std::uint64_t total = number_or_zero(page.if_contains("total_chars"));
    // Guards the unsigned subtraction, which would wrap to a huge count if the end lay past the
    // recorded total.
    page["omitted_suffix_chars"] = total >= end ? total - end : 0;
    page["truncated"] = true;
    page["page_contains_entire_field"] = false;
    // Must be rebuilt in each round, since the old continuation points past text that has just
    // been cut off.
    page["read_with"] = continuation(request, json::Value(end), source_hash, page_hash);
  }
  return ok();
}

// Steps in order: refuse if the message changed, pick the text to page, refuse if that text
// changed, return small entries whole, otherwise cut one page. Both hashes are checked before any
// content is returned, so pages from different versions are not joined.
Result<json::Value> exact_entry(json::Value entry, const json::Object& request) {
  const json::Value* message_member = member(entry, "message");
  // An entry without a message member is hashed, and searched by pointer, as a whole.
  const json::Value& message = message_member ? *message_member : entry;
  const std::string source_hash = hash_of_value(message);
  if (const auto* expected = present(request, "source_hash"); expected && expected->is_string()) {
    if (expected->get_string() != source_hash) return fresh_source_refusal(kSourceChanged);
  }

  // Without a pointer the envelope's JSON is paged; with one, the pointer is resolved inside the
  // message and not inside the entry, so "/role" rather than "/message/role".
  json::Value envelope = envelope_of(entry);
  const auto* pointer = present(request, "entry_pointer");
  const json::Value* selected = &envelope;
  if (pointer && pointer->is_string()) {
    boost::system::error_code ec;
    selected = message.find_pointer(pointer->get_string(), ec);
    if (!selected || ec) return fresh_source_refusal(kFieldUnavailable);
  }
  // A string is paged as its raw characters, without JSON quotes and escapes; any other value is
  // paged as its JSON text.
  const std::string text = selected->is_string() ? std::string(selected->get_string()) : json::to_string(*selected);
  // Covers the whole text, not the slice returned, so the hash is the same for every page of one
  // field.
  const std::string page_hash = sha256_hex(text);
  if (const auto* expected = present(request, "page_hash"); expected && expected->is_string()) {
    // Catches what the source hash cannot: the envelope also holds neighbours, which can change
    // while the entry's own message stays the same.
    if (expected->get_string() != page_hash) return fresh_source_refusal(kSourceChanged);
  }

  const auto* entry_offset = present(request, "entry_offset");
  // The limit is tested on the full entry, which is also what is returned, run states and
  // lifecycle notices included. A pointer or an offset forces paging even for a small entry.
  if (!pointer && !entry_offset && compact_size(entry, kWholeEntryBytes)) return entry;

  json::Object pager_request = request;
  // The pager gets only the selected text: the pointer is already resolved and the hash already
  // compared, so both are taken out, and output_ref is a placeholder that is removed from the page
  // again below.
  pager_request["output_ref"] = "entry";
  pager_request.erase("source_hash");
  pager_request.erase("json_pointer");
  pager_request["offset"] = entry_offset ? *entry_offset : json::Value();
  KOVRA_TRY(json::Object page, output_page(text, pager_request));

  page.erase("output_ref");
  page.erase("json_pointer");
  page["source_hash"] = source_hash;
  page["page_hash"] = page_hash;
  if (const auto* neighbors = member(entry, "neighbors"); neighbors && neighbors->is_array()) {
    page["neighbors"] = neighbor_references(neighbors->get_array());
  }
  for (auto name : {"run_id", "run_status"}) {
    if (const auto* v = member(entry, name)) page[name] = *v;
  }
  for (auto name : {"sequence", "after_sequence", "entry_pointer"}) {
    const auto* v = request.if_contains(name);
    page[name] = v ? *v : json::Value();
  }
  // Only a numeric next_offset yields a continuation; on the last page there is nothing to go on
  // with.
  if (const auto* next = page.if_contains("next_offset"); next && next->is_number()) {
    page["read_with"] = continuation(request, *next, source_hash, page_hash);
  }
  if (const auto* refs = member(entry, "image_refs")) page["image_refs"] = *refs;
  // Comes last because the hashes, neighbour references and image references added since paging
  // count towards the ceiling too.
  KOVRA_TRY_VOID(fit_page(page, request, source_hash, page_hash));
  return json::Value(std::move(page));
}

// The excerpt is the start of the message's JSON text and may stop in the middle of a value, so it
// is for reading and not for parsing. read_with leads to the full entry.
json::Object excerpt_row(const json::Value& row) {
  json::Object out;
  out["sequence"] = copy_or_null(row, "sequence");
  output_text::HeadSink head(kExcerptChars);
  json::write(head, copy_or_null(row, "message"));
  out["excerpt"] = head.head();
  out["excerpt_only"] = true;
  json::Object read_with;
  read_with["sequence"] = copy_or_null(row, "sequence");
  read_with["neighbors"] = 0;
  out["read_with"] = std::move(read_with);
  return out;
}

}  // namespace

// Keeps a leading run of rows within the total budget and replaces an oversized row by its
// excerpt. Rows of 5000, 3000 and 2000 bytes reach 8000 and then 10000, so the first two stay.
Result<void> bound_entry_rows(json::Object& page) {
  auto* entries = page.if_contains("entries");
  if (!entries || !entries->is_array()) return ok();
  json::Array kept;
  std::size_t running = 0;
  for (auto& row : entries->get_array()) {
    auto size = compact_size(row, kRowBytes);
    json::Value used;
    if (size) {
      used = std::move(row);
    } else {
      used = excerpt_row(row);
      size = compact_size(used, kRowBytes);
      if (!size) return Error::coded("json", "History entry cannot be written as JSON");
    }
    running += *size;
    // Stops at the first row that does not fit instead of trying smaller ones after it: a gap in
    // the list would be skipped for good, because the cursor is taken from the last row kept.
    if (running > kRowsBytes) break;
    kept.push_back(std::move(used));
  }
  *entries = std::move(kept);
  return ok();
}

// A sequence selects one exact entry and takes precedence over after_sequence, which selects a
// list. A request with neither gets its answer back unchanged.
Result<json::Value> entry_page(json::Value entry, const json::Value& request) {
  const auto* r = request.if_object();
  if (!r) return entry;
  const bool sequence = present(*r, "sequence") != nullptr;
  if (!sequence && !present(*r, "after_sequence")) return entry;
  if (sequence) return exact_entry(std::move(entry), *r);

  json::Value list = std::move(entry);
  auto* page = list.if_object();
  if (!page) return list;
  KOVRA_TRY_VOID(bound_entry_rows(*page));
  // Computed after the rows are bounded, so rows cut for size come up in the next read. It stays
  // null when no row is left.
  json::Value cursor;
  if (const auto* entries = page->if_contains("entries");
      entries && entries->is_array() && !entries->get_array().empty()) {
    cursor = copy_or_null(entries->get_array().back(), "sequence");
  }
  (*page)["next_cursor"] = std::move(cursor);
  return list;
}

// The refusal carries the available image references, so the caller can choose a valid index
// without reading the entry again.
invocation::RejectedBeforeDispatch image_rejected(std::string_view code, std::string_view reason,
                                                  json::Value sequence, std::uint64_t image_index,
                                                  json::Array image_refs) {
  json::Object evidence;
  evidence["sequence"] = std::move(sequence);
  evidence["requested_image_index"] = image_index;
  evidence["image_refs"] = std::move(image_refs);
  evidence["scope"] = "current_conversation";
  evidence["historical"] = true;
  evidence["authorizes_input"] = false;
  return invocation::RejectedBeforeDispatch{std::string(code), std::string(reason), json::Value(std::move(evidence))};
}

// Shared by the changed-source and missing-field refusals: the code tells them apart, while the
// reason text is the same for both.
Error fresh_source_refusal(std::string_view code) {
  return invocation::RejectedBeforeDispatch{std::string(code), std::string(kFreshSourceReason), nullptr}.error();
}

}  // namespace kovra::agent_core::history_tools
