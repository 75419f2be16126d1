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

std::string status_or_unknown(const Maps& maps, std::string_view run_id) {
  const auto it = maps.status_of.find(std::string(run_id));
  return it == maps.status_of.end() ? "unknown" : it->second;
}

}  // namespace

Result<json::Value> describe(std::span<const SequencedMessage> entries, std::optional<std::int64_t> cursor,
                             bool available, std::string_view run_id,
                             std::span<const std::int64_t> active_input_sequences, const Maps& maps) {
  std::vector<std::pair<std::int64_t, json::Object>> records;
  records.reserve(entries.size());
  std::string text;
  for (const auto& entry : entries) {
    text.clear();
    json::StringSink sink(text);
    entry.message.to_json(sink);
    const auto run = maps.run_of.find(entry.sequence);
    const std::string run_of = run == maps.run_of.end() ? std::string() : run->second;
    json::Object record;
    record["sequence"] = entry.sequence;
    record["active"] = std::find(active_input_sequences.begin(), active_input_sequences.end(), entry.sequence) !=
                       active_input_sequences.end();
    record["sha256"] = sha256_hex(text);
    record["run_id"] = run_of;
    record["run_status"] = status_or_unknown(maps, run_of);
    records.emplace_back(entry.sequence, std::move(record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array projected;
  projected.reserve(records.size());
  for (auto& [sequence, record] : records) projected.push_back(std::move(record));
  json::Array active;
  for (const std::int64_t s : active_input_sequences) active.push_back(json::Value(s));
  json::Object d;
  d["version"] = 2;
  d["active_run_id"] = run_id;
  d["active_input_sequences"] = std::move(active);
  d["active_run_status"] = status_or_unknown(maps, run_id);
  d["source"] = "original_user_journal";
  d["projection"] = "bounded_verbatim";
  d["supported"] = available;
  d["complete"] = available && !cursor;
  d["projected"] = std::move(projected);
  if (cursor) {
    json::Object read_with;
    read_with["requests_before"] = *cursor;
    read_with["limit"] = kPageSize;
    json::Object older;
    older["read_with"] = std::move(read_with);
    d["older_sources"] = std::move(older);
  } else {
    d["older_sources"] = nullptr;
  }
  d["semantic_completion"] = "not_inferred";
  return json::Value(std::move(d));
}

Message envelope(const json::Value& description) {
  std::string text(kHeader);
  text += '\n';
  text += json::to_string(description);
  return Message::from_text("user", std::move(text));
}

}  // namespace kovra::agent_core::request_sources
