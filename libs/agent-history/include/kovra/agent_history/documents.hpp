#pragma once
// Turning one journal entry into the searchable documents of the history index. What is indexed
// is the entry's safe projection (no provider data, call signatures or images), cut into pieces of
// at most 4096 characters that overlap by 512, plus the stored tool outputs its truncated results
// point to. The functions read nothing from the database: the caller brings the stored outputs.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_history::engine {

inline constexpr std::size_t kDocumentChars = 4096;
inline constexpr std::size_t kDocumentStride = 3584;
inline constexpr std::string_view kSourceEntry = "entry";
inline constexpr std::string_view kSourceOutput = "output";
// The failure of any index step that noticed its cancellation token.
inline constexpr std::string_view kCancelled = "history_cancelled";

struct Document {
  std::string source;   // kSourceEntry or kSourceOutput
  std::string pointer;  // JSON pointer into the projected message, or into the stored output
  std::uint64_t start = 0;  // in characters (scalar values) within that field's text
  std::string text;
  std::string source_hash;
  std::optional<std::string> output_ref;

  bool operator==(const Document&) const = default;
};

struct PreparedEntry {
  std::string source_hash;  // changes whenever anything that went into the documents changes
  std::vector<Document> documents;
  std::vector<std::string> missing_outputs;  // ascending
};

// Output reference to the stored output's text, or none when the output is not stored.
using OutputTexts = std::map<std::string, std::optional<std::string>>;

// A journal entry read once, for everything its indexing asks of it: the message as stored and
// its safe projection.
struct Entry {
  agent_types::context::Message stored;
  agent_types::context::Message shown;
};

Result<Entry> read_entry(std::string_view payload);

// Whether the entry text is a run's evidence note as the runtime writes it
// (agent_core::evidence::is_evidence), told from its first bytes. A note yields no documents: it
// holds the runtime's own state and the ids and hashes of the person's requests, written again by
// every turn, tens of kilobytes each once a conversation is long, and a search would only find it
// everywhere. What was said and done is in the other entries.
bool written_evidence(std::string_view payload);

// The ids of the entry's result parts, in part order, duplicates kept.
std::vector<std::string> result_calls(const Entry& entry);

// The output references of the entry's truncated results, in part order.
std::vector<std::string> referenced_outputs(const Entry& entry);

// The entry's documents. `history_calls` holds the ids of calls that were the history tools
// themselves, whose results are never indexed (a search must not find its own earlier answers).
Result<PreparedEntry> prepare_entry(const Entry& entry, const OutputTexts& outputs,
                                    const std::set<std::string>& history_calls,
                                    const async::CancellationToken& cancel);

}  // namespace kovra::agent_history::engine
