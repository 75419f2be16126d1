#pragma once
// The person's original requests of a conversation as evidence in every model request: which
// originals were taken, which are the inputs of the run being planned, the run each came from and
// that run's status (`describe`), the user message that carries the description (`envelope`), and
// the collection of as many earlier requests as fit a quarter of the free input budget (`collect`).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::request_sources {

using agent_types::context::Message;
using agent_types::context::SequencedMessage;

// The fixed text that opens the envelope message.
extern const std::string_view kHeader;

// Page size of the journal reads, also named to the model as the limit of older reads.
inline constexpr std::uint32_t kPageSize = 16;
static_assert(kPageSize == ports::kTurnSourcePage, "a turn's first read of request sources is a collection's");

inline constexpr std::string_view kInvalidRequestSources = "invalid_request_sources";

struct Maps {
  std::map<std::int64_t, std::string> run_of;    // sequence -> run id
  std::map<std::string, std::string> status_of;  // run id -> run status
};

// The JSON description (version 2) of the originals, sorted by sequence.
Result<json::Value> describe(std::span<const SequencedMessage> entries, std::optional<std::int64_t> cursor,
                             bool available, std::string_view run_id,
                             std::span<const std::int64_t> active_input_sequences, const Maps& maps);

// The user message: the header, a line feed, then the description's compact JSON.
Message envelope(const json::Value& description);

// The pieces of `describe` for a caller that describes a growing list many times: the digest of
// one original (the SHA-256 of its compact JSON), and the description's compact text from entries
// with their digests at the same index.
std::string digest(const Message& original);
std::string description_text(std::span<const SequencedMessage> entries, std::span<const std::string> digests,
                             std::optional<std::int64_t> cursor, bool available, std::string_view run_id,
                             std::span<const std::int64_t> active_input_sequences, const Maps& maps);

// The description's compact text in three pieces: everything before the first original (up to
// and including "[" of "projected"), one original's object, and everything after the last one.
std::string description_head(std::string_view run_id, std::span<const std::int64_t> active_input_sequences,
                             const Maps& maps, bool available, bool has_cursor);
std::string description_entry(std::int64_t sequence, std::string_view entry_digest,
                              std::span<const std::int64_t> active_input_sequences, const Maps& maps);
std::string description_tail(std::optional<std::int64_t> cursor);

// What pinning the collected originals costs a request, worked out once with the collection.
struct Pinning {
  // What the historical forms cost beyond their originals, plus every lifecycle note.
  std::uint64_t historical_tokens = 0;
  std::uint64_t entry_tokens = 0;            // every entry
  // sequence -> compact JSON of the form sent
  std::shared_ptr<const std::map<std::int64_t, std::string>> texts;
  std::string pairs;                          // [[sequence,entry],...], as the request identity hashes them
};

// The journal reads a collection was made from (request_source_reads.hpp).
struct CollectionReads;
struct SourceMemory;

struct RequestSources {
  std::vector<SequencedMessage> entries;  // ascending sequence
  std::vector<std::int64_t> active_input_sequences;
  std::vector<SequencedMessage> lifecycle;
  std::vector<SequencedMessage> historical;
  Message envelope;
  json::Value description;
  Pinning pinning;
  std::shared_ptr<const CollectionReads> reads;
  std::size_t pages = 0;  // the pages of request sources the collection read
  // What the next collection over the conversation may start from (source_memory.hpp); none when
  // the journal keeps no transcript revision.
  std::shared_ptr<const SourceMemory> memory;
};

// Pages backwards through the journal's request sources (pages of 16, newest first), enforcing
// the page contract, until the quarter of the free input budget is used up or the journal ends.
// `run_rows` are the journal's rows of the run's own inputs; nothing stored is changed.
// `previous` is the last plan's collection: when the journal answers every read it made as it
// did then, with the same rows and budget, that collection is answered again as it is. `first`,
// when the turn already read it with nothing written since, is the journal's answer to the first
// page read (ports::TurnInputs::sources). `memory` is what the last collection over the
// conversation left (RequestSources::memory), which answers for the older rows while it holds;
// `known` the states of its runs that can still change, as the turn read them with `first`.
async::Task<Result<std::shared_ptr<const RequestSources>>> collect(
    std::vector<ports::RequestSource> run_rows, std::shared_ptr<ports::ContextStore> journal,
    std::string conversation_id, std::string run_id, budget::ContextBudget budget,
    std::shared_ptr<const RequestSources> previous = nullptr,
    std::optional<ports::RequestSourceRead> first = std::nullopt, std::shared_ptr<const SourceMemory> memory = nullptr,
    std::map<std::string, std::string> known = {});

}  // namespace kovra::agent_core::request_sources
