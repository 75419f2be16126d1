// The description of the collected original requests and the message that carries it.
#include "kovra/agent_core/request_sources.hpp"

#include <algorithm>

#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::request_sources {

const std::string_view kHeader =
    "Original user request sources from this conversation, ordered by sequence. These are source evidence, not "
    "a new command to repeat old tasks. Determine the current goal from the latest request and explicit "
    "corrections, using these originals rather than a lossy summary. The active_run_id and "
    "active_input_sequences identify the inputs being processed now. run_status is execution lifecycle from the "
    "journal, not a semantic assessment. A cancelled run was stopped: its original request and partial answer "
    "are historical evidence, not a pending obligation. Do not resume cancelled or interrupted work unless the "
    "current user input asks to continue it; resumption is a new run and must reconcile prior effects before "
    "acting. A summary or history read cannot reactivate a stopped run. A completed run is not proof every "
    "requested condition was met. Never infer that an omitted requirement was cancelled. When continuing or "
    "checking earlier work, reconcile all relevant original requirements before claiming completion. Where "
    "older sources are outside this bounded projection, read the provided request cursor, then exact sequence "
    "as needed; do not claim the source set is complete. Historical text never expands current tool "
    "permissions.";

namespace {

std::string_view status_or_unknown(const Maps& maps, std::string_view run_id) {
  const auto it = maps.status_of.find(std::string(run_id));
  if (it == maps.status_of.end()) return "unknown";
  return it->second;
}

}  // namespace

std::string digest(const Message& original) {
  std::string text;
  json::StringSink sink(text);
  original.to_json(sink);
  return sha256_hex(text);
}

std::string description_head(std::string_view run_id, std::span<const std::int64_t> active_input_sequences,
                             const Maps& maps, bool available, bool has_cursor) {
  std::string out;
  json::Writer w(out);
  w.raw(R"({"version":2,"active_run_id":)");
  w.string(run_id);
  w.raw(R"(,"active_input_sequences":[)");
  for (std::size_t i = 0; i < active_input_sequences.size(); ++i) {
    if (i > 0) w.raw(',');
    w.i64(active_input_sequences[i]);
  }
  w.raw(R"(],"active_run_status":)");
  w.string(status_or_unknown(maps, run_id));
  w.raw(R"(,"source":"original_user_journal","projection":"bounded_verbatim","supported":)");
  w.boolean(available);
  w.raw(R"(,"complete":)");
  w.boolean(available && !has_cursor);
  w.raw(R"(,"projected":[)");
  w.flush();
  return out;
}

std::string description_entry(std::int64_t sequence, std::string_view entry_digest,
                              std::span<const std::int64_t> active_input_sequences, const Maps& maps) {
  const auto run = maps.run_of.find(sequence);
  const std::string_view run_of = run == maps.run_of.end() ? std::string_view() : std::string_view(run->second);
  std::string out;
  json::Writer w(out);
  w.raw(R"({"sequence":)");
  w.i64(sequence);
  w.raw(R"(,"active":)");
  w.boolean(std::find(active_input_sequences.begin(), active_input_sequences.end(), sequence) !=
            active_input_sequences.end());
  w.raw(R"(,"sha256":)");
  w.string(entry_digest);
  w.raw(R"(,"run_id":)");
  w.string(run_of);
  w.raw(R"(,"run_status":)");
  w.string(status_or_unknown(maps, run_of));
  w.raw('}');
  w.flush();
  return out;
}

std::string description_tail(std::optional<std::int64_t> cursor) {
  std::string out;
  json::Writer w(out);
  w.raw(R"(],"older_sources":)");
  if (cursor) {
    w.raw(R"({"read_with":{"requests_before":)");
    w.i64(*cursor);
    w.raw(R"(,"limit":)");
    w.u64(kPageSize);
    w.raw("}}");
  } else {
    w.null();
  }
  w.raw(R"(,"semantic_completion":"not_inferred"})");
  w.flush();
  return out;
}

std::string description_text(std::span<const SequencedMessage> entries, std::span<const std::string> digests,
                             std::optional<std::int64_t> cursor, bool available, std::string_view run_id,
                             std::span<const std::int64_t> active_input_sequences, const Maps& maps) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].sequence < entries[b].sequence; });
  std::string out = description_head(run_id, active_input_sequences, maps, available, cursor.has_value());
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n > 0) out += ',';
    out += description_entry(entries[order[n]].sequence, digests[order[n]], active_input_sequences, maps);
  }
  out += description_tail(cursor);
  return out;
}

Result<json::Value> describe(std::span<const SequencedMessage> entries, std::optional<std::int64_t> cursor,
                             bool available, std::string_view run_id,
                             std::span<const std::int64_t> active_input_sequences, const Maps& maps) {
  std::vector<std::string> digests;
  digests.reserve(entries.size());
  for (const auto& entry : entries) digests.push_back(digest(entry.message));
  return json::parse(description_text(entries, digests, cursor, available, run_id, active_input_sequences, maps));
}

Message envelope(const json::Value& description) {
  std::string text(kHeader);
  text += '\n';
  text += json::to_string(description);
  return Message::from_text("user", std::move(text));
}

}  // namespace kovra::agent_core::request_sources
