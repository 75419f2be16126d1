// The body of conversation_read. The person's original requests are paged newest first; any other
// source is read through the journal and reshaped for the model: stored messages only ever in
// their model-safe projection, images advertised by index with the arguments that read them, one
// historical image attached on request after an integrity check, and the answer cut into a page.
// Nothing here writes to the journal.

#include <limits>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::history_tools {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// Serves as both the default and the upper bound for the number of requests on one page.
constexpr std::uint64_t kRequestPage = 16;

// Must name the same part kinds as mime_of; a kind added only here would be advertised with an
// empty mime.
bool is_image(const Part& part) {
  return part.get<Part::Image>() || part.get<Part::ImageAttachment>() || part.get<Part::ImageReference>();
}

std::string_view mime_of(const Part& part) {
  if (const auto* p = part.get<Part::Image>()) return p->mime;
  if (const auto* p = part.get<Part::ImageAttachment>()) return p->mime;
  if (const auto* p = part.get<Part::ImageReference>()) return p->mime;
  return {};
}

// The position in this list is the image_index the model uses, and it counts images only: in text,
// image, text, image the last part has index 1. The pointers refer into message.parts, so the
// message must outlive the list and stay unmodified.
std::vector<const Part*> image_parts(const Message& message) {
  std::vector<const Part*> out;
  for (const auto& part : message.parts) {
    if (is_image(part)) out.push_back(&part);
  }
  return out;
}

// Builds arguments that can be passed back unchanged; source() resolves the index against the same
// image_parts order.
json::Object image_read_with(json::Value sequence, std::size_t index) {
  json::Object r;
  r["sequence"] = std::move(sequence);
  r["include_images"] = true;
  r["image_index"] = index;
  return r;
}

// References of the top message of an answer: index, mime, read_with.
json::Array top_references(const std::vector<const Part*>& images, const json::Value& sequence) {
  json::Array refs;
  for (std::size_t i = 0; i < images.size(); ++i) {
    json::Object ref;
    ref["index"] = i;
    ref["mime"] = mime_of(*images[i]);
    ref["read_with"] = image_read_with(sequence, i);
    refs.push_back(std::move(ref));
  }
  return refs;
}

// States the scope and that the material is historical and grants no permission. The sequence is
// null when the call used another selector.
json::Object evidence(const json::Value& sequence) {
  json::Object e;
  e["scope"] = "current_conversation";
  e["sequence"] = sequence;
  e["historical"] = true;
  e["authorizes_input"] = false;
  return e;
}

ToolResult succeeded(json::Value data, json::Object evidence_record, std::vector<agent_types::ToolImage> images = {}) {
  ToolResult result;
  result.outcome = Outcome::succeeded;
  result.data = std::move(data);
  result.evidence = std::move(evidence_record);
  result.images = std::move(images);
  return result;
}

// Pages the original requests: checks the cursor, loads rows, joins the current run states,
// projects each message and bounds the list by size. Either journal failure ends the call, so no
// page goes out with some states missing because of an error.
ports::Task<Result<ToolResult>> requests(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                         std::string session_id, json::Object args) {
  const auto* given = args.if_contains("requests_before");
  std::int64_t cursor = 0;
  // The pointer is not null because read() comes here only when the argument is present. The
  // cursor must lie between 1 and the largest signed 64-bit value, in whichever integer form the
  // JSON holds it; the upper test keeps the unsigned cast from turning negative.
  if (given->is_int64() && given->get_int64() >= 1) {
    cursor = given->get_int64();
  } else if (given->is_uint64() && given->get_uint64() >= 1 &&
             given->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    cursor = static_cast<std::int64_t>(given->get_uint64());
  } else {
    co_return Error::coded("invalid_request_cursor", kInvalidRequestCursor);
  }
  // A missing limit gives 16, a limit of 0 gives 1 and a limit of 50 gives 16.
  const auto size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(json::non_negative(args.if_contains("limit")).value_or(kRequestPage), 1, kRequestPage));

  std::optional<std::int64_t> cursor_arg = cursor;
  auto page = co_await journal->request_sources(session_id, cursor_arg, size);
  if (!page) co_return std::move(page).error();
  // An empty optional means that the journal cannot page requests at all, unlike a page without
  // entries, which is a normal answer.
  if (!*page) co_return Error::coded("request_paging_unsupported", kRequestPagingUnsupported);
  std::vector<std::string> run_ids;
  for (const auto& row : (*page)->entries) run_ids.push_back(row.run_id);
  auto states = co_await journal->run_states(session_id, run_ids);
  if (!states) co_return std::move(states).error();

  json::Array entries;
  for (const auto& row : (*page)->entries) {
    json::Object entry;
    entry["sequence"] = row.sequence;
    entry["run_id"] = row.run_id;
    const auto state = states->find(row.run_id);
    // A run the journal has no state for is reported as "unknown" and the entry is still shown.
    entry["run_status"] = state == states->end() ? std::string("unknown") : state->second;
    entry["message"] = projection(row.message).to_value();
    json::Object read_with;
    read_with["sequence"] = row.sequence;
    entry["read_with"] = std::move(read_with);
    entries.push_back(std::move(entry));
  }
  json::Object answer;
  answer["entries"] = std::move(entries);
  answer["next_before"] = (*page)->next ? json::Value(*(*page)->next) : json::Value();
  answer["historical"] = true;
  answer["source"] = "original_user_journal";
  answer["semantic_completion"] = "not_inferred";
  // Has to run before next_before is settled, since it may cut rows from the end of the list.
  KOVRA_CO_TRY_VOID(bound_entry_rows(answer));
  // The next page starts strictly before the oldest request shown, whatever the journal said.
  const auto& kept = answer["entries"].get_array();
  // If the journal returned 90, 80 and 70 but only 90 and 80 fit, next_before becomes 80 and the
  // next page starts with 70; the journal's own cursor would have skipped it. Without any row the
  // value is null and paging ends.
  answer["next_before"] = kept.empty() ? json::Value() : json::member_or_null(kept.back().get_object(), "sequence");

  json::Object requests_evidence;
  requests_evidence["scope"] = "current_conversation";
  requests_evidence["authorizes_input"] = false;
  co_return succeeded(std::move(answer), std::move(requests_evidence));
}

// The one historical image the call asked for.
ports::Task<Result<agent_types::ToolImage>> requested_image(std::shared_ptr<ports::ContextStore> journal,
                                                            std::string session_id, const Part* part,
                                                            json::Value sequence, std::uint64_t index,
                                                            json::Array refs) {
  // Inline images bring their bytes along, attachments are loaded from the journal by blob id, and
  // plain references have no bytes to load here and are refused with the list of available images.
  agent_types::ToolImage image;
  if (const auto* inline_image = part->get<Part::Image>()) {
    image = agent_types::ToolImage{inline_image->mime, inline_image->data};
  } else if (const auto* attachment = part->get<Part::ImageAttachment>()) {
    auto payload = co_await journal->tool_output(session_id, attachment->blob_id);
    if (!payload) co_return std::move(payload).error();
    // Compared with the hash recorded in the message before the bytes are used, so a blob that no
    // longer matches is reported instead of shown as the original image.
    if (sha256_hex(*payload) != attachment->sha256) co_return Error::coded("history_image_integrity", kImageIntegrity);
    image = agent_types::ToolImage{attachment->mime, std::move(*payload)};
  } else {
    co_return image_rejected(kImageBytesUnavailable, kImageBytesGone, std::move(sequence), index, std::move(refs))
        .error();
  }
  // Applies to both sources, so inline data has to pass the same check as a loaded blob.
  KOVRA_CO_TRY_VOID(image.validate());
  co_return image;
}

// Projects the message of every object item that has one; `strict` items must all be objects.
Result<void> project_messages(json::Array& items, const SourceProjection& projection) {
  for (auto& item : items) {
    auto* o = item.if_object();
    // Items that are not objects or have no message are left alone, but a message that does not
    // parse fails the whole read rather than going out unprojected.
    if (!o) continue;
    auto* message = o->if_contains("message");
    if (!message) continue;
    KOVRA_TRY(Message read, Message::from_value(*message));
    *message = projection(read).to_value();
  }
  return ok();
}

// Handles entries that keep their message as JSON text, then hands the list to project_messages
// for those that keep it as a structured value.
Result<void> project_entries(json::Array& entries, const SourceProjection& projection) {
  for (auto& item : entries) {
    auto* o = item.if_object();
    if (!o) return Error::coded("invalid_history_entry", kInvalidEntryShape);
    auto* text = o->if_contains("text");
    if (!text || !text->is_string()) continue;
    auto message = Message::from_json(text->get_string());
    // The text member may hold something other than a message, so a failed parse is no error and
    // leaves the item as it is.
    if (!message) continue;
    // Collected before the projection replaces the text, so the indexes refer to the stored
    // message, which a later image read counts through as well.
    const auto images = image_parts(*message);
    std::string projected;
    json::StringSink sink(projected);
    projection(*message).to_json(sink);
    *text = std::move(projected);
    if (images.empty()) continue;
    const json::Value sequence = json::member_or_null(*o, "sequence");
    json::Array refs;
    for (std::size_t i = 0; i < images.size(); ++i) {
      json::Object ref;
      ref["index"] = i;
      ref["read_with"] = image_read_with(sequence, i);
      refs.push_back(std::move(ref));
    }
    (*o)["image_refs"] = std::move(refs);
  }
  return project_messages(entries, projection);
}

// Reads one source and prepares it in a fixed order: resolve images from the stored message,
// project all messages, then cut the page. An image that was asked for and cannot be delivered
// fails the call instead of returning the text alone.
ports::Task<Result<ToolResult>> source(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                       std::string session_id, json::Object args) {
  const auto* include = args.if_contains("include_images");
  const bool images_requested = include && include->is_bool() && include->get_bool();
  const json::Value sequence = json::member_or_null(args, "sequence");
  // A copy goes to the journal, because args is needed again for the image index and as the
  // request that continuations are built from.
  json::Value source_args = args;
  auto read = co_await journal->read_history(session_id, std::move(source_args));
  if (!read) co_return std::move(read).error();
  json::Value answer_value = std::move(*read);
  // A bare value is wrapped under "content" so that the steps below can work on an object.
  if (!answer_value.is_object()) {
    json::Object wrapped;
    wrapped["content"] = std::move(answer_value);
    answer_value = std::move(wrapped);
  }
  auto& answer = answer_value.get_object();

  std::vector<agent_types::ToolImage> images;
  if (auto* message_value = answer.if_contains("message")) {
    auto message = Message::from_value(*message_value);
    if (!message) co_return std::move(message).error();
    // Taken from the parsed message, which is separate from the answer; the pointers therefore
    // survive both the wait for the image and the overwriting of message_value.
    const auto parts = image_parts(*message);
    json::Array refs = top_references(parts, sequence);
    if (images_requested) {
      const auto* index_arg = args.if_contains("image_index");
      // A missing index means the first image, while a given index that is not a non-negative
      // integer is an error and not a silent 0.
      const auto index = index_arg ? json::non_negative(index_arg) : std::optional<std::uint64_t>(0);
      if (!index) co_return Error::coded("invalid_image_index", kInvalidImageIndex);
      // With two images the valid indexes are 0 and 1; the test also covers a message without
      // images, where even the default 0 is refused.
      if (*index >= parts.size()) {
        co_return image_rejected(kImageUnavailable, kNoImageAtIndex, sequence, *index, refs).error();
      }
      auto image = co_await requested_image(journal, session_id, parts[static_cast<std::size_t>(*index)], sequence,
                                            *index, refs);
      if (!image) co_return std::move(image).error();
      images.push_back(std::move(*image));
    }
    *message_value = projection(*message).to_value();
    answer["image_refs"] = std::move(refs);
  } else if (images_requested) {
    // An unusable index falls back to 0 here, since it is only echoed in the refusal.
    const auto index = json::non_negative(args.if_contains("image_index")).value_or(0);
    co_return image_rejected(kImageUnavailable, kNoImageMessage, sequence, index, json::Array()).error();
  }

  // Both projections must come before entry_page, so that its size limits, pointers and hashes
  // apply to the text the model sees. The source hash is thus that of the projected message.
  if (auto* entries = answer.if_contains("entries"); entries && entries->is_array()) {
    KOVRA_CO_TRY_VOID(project_entries(entries->get_array(), projection));
  }
  if (auto* neighbors = answer.if_contains("neighbors"); neighbors && neighbors->is_array()) {
    KOVRA_CO_TRY_VOID(project_messages(neighbors->get_array(), projection));
  }
  json::Value request = args;
  auto paged = entry_page(std::move(answer_value), request);
  if (!paged) co_return std::move(paged).error();
  // Added after paging, so these flags are part of neither the hashes nor the size that entry_page
  // measured.
  if (auto* page = paged->if_object()) {
    (*page)["historical"] = true;
    (*page)["image_is_current_observation"] = false;
  }
  co_return succeeded(std::move(*paged), evidence(sequence), std::move(images));
}

}  // namespace

// Validates first, then chooses the path: requests_before leads to the request pages, any other
// selector to source(). Arguments that do not match the schema are refused before the journal is
// asked for content.
ports::Task<Result<ToolResult>> read(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                     std::string session_id, json::Value arguments) {
  const auto support = journal->history_support();
  const auto contract = definition(false, support.after_sequence, support.action_ref);
  KOVRA_CO_TRY_VOID(invocation::validate_arguments(contract, arguments));
  // The schema admits objects only.
  json::Object args = arguments.is_object() ? std::move(arguments.get_object()) : json::Object();
  if (args.contains("requests_before")) {
    co_return co_await requests(std::move(journal), std::move(projection), std::move(session_id), std::move(args));
  }
  co_return co_await source(std::move(journal), std::move(projection), std::move(session_id), std::move(args));
}

}  // namespace kovra::agent_core::history_tools
