#pragma once
// Model answers while they stream and once complete: the stream row that collects the text, one
// `message.delta` event per piece, the durable message, transcript entry and planned tool calls
// of a completed answer, the sources of a stream, and the settlement of streams a stop or a
// restart left half written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kStreamNotActive = "Streaming message no longer active";
inline constexpr std::string_view kBatchMismatch = "Invocation batch mismatch";
inline constexpr std::string_view kIdentityMismatch = "Invocation identity mismatch";
inline constexpr std::string_view kInterruptedNotice =
    "[Interrupted partial assistant response; not proof of completed actions.]";

Result<void> open_stream(Store::Locked& store, std::string_view id, std::string_view run_id,
                         std::string_view conversation_id);
Result<void> open_stream(sqlite::Database& db, std::string_view id, std::string_view run_id,
                         std::string_view conversation_id);
// Appends a piece in a transaction of its own; returns the `message.delta` record. Fails when a
// transaction is already open.
Result<json::Object> append_stream_delta(Store::Locked& store, std::string_view id, std::string_view run_id,
                                         std::string_view conversation_id, std::string_view text);
Result<json::Object> append_stream_delta(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                         std::string_view conversation_id, std::string_view text);
// Appends pieces in their order inside the caller's transaction (one of its own when none is open):
// the stream row grows by all of them in one write and each piece gets its own `message.delta`
// event. Returns the records in order; the caller hands them on once the transaction committed.
Result<std::vector<json::Object>> append_stream_deltas(sqlite::Database& db, std::string_view id,
                                                       std::string_view run_id, std::string_view conversation_id,
                                                       const std::vector<std::string>& texts);
// Turns the stream into the assistant message, transcript entry and planned invocations, in a
// transaction of its own unless the caller has one open. The completed-message object, or none when the message has no
// text.
Result<std::optional<json::Object>> complete_stream(
    Store::Locked& store, std::string_view id, std::string_view run_id, std::string_view conversation_id,
    const agent_types::context::Message& message,
    const std::optional<std::vector<agent_types::Invocation>>& invocations = std::nullopt);

// The run and conversation of an open answer stream; none once its row is gone.
struct StreamOwner {
  std::string run_id;
  std::string conversation_id;
};
Result<std::optional<StreamOwner>> stream_owner(sqlite::Database& db, std::string_view id);

// Closes an answer stream that ended without its message, inside the caller's transaction: its
// provider call is left unresolved, and a stream that holds text is settled as an interrupted
// response while an empty one just goes. Whether the stream held text; false for no such stream.
Result<bool> close_stream(Store::Locked& store, std::string_view id);

struct LatestStream {
  std::int64_t cursor = 0;
  json::Value stream;  // the stream object, or null
};
Result<LatestStream> latest_stream(Store::Locked& store, const std::optional<std::string>& run_id);

// Publishes the citations of an open stream (a `message.sources` event).
Result<json::Object> append_stream_sources(Store::Locked& store, std::string_view id, std::string_view run_id,
                                           std::string_view conversation_id,
                                           const std::vector<agent_types::hosted::Citation>& citations);

// Stores the audit of a response's hosted activity as a `response_audit` transcript entry and
// publishes its citations and web sources (a `message.sources` event), in one transaction.
Result<json::Object> record_response_audit(Store::Locked& store, std::string_view id, std::string_view run_id,
                                           std::string_view conversation_id, std::string_view provider,
                                           const agent_types::hosted::HostedTranscript& transcript);

// Copies the payload's non-empty `citations` and `sources` arrays into the target.
void merge_sources(json::Object& target, const json::Value& payload);

json::Value citation_value(const agent_types::hosted::Citation& citation);
json::Value web_source_value(const agent_types::hosted::WebSource& source);
Result<std::vector<agent_types::hosted::Citation>> read_citations(const json::Value& list);
Result<std::vector<agent_types::hosted::WebSource>> read_web_sources(const json::Value& list);

// Receives a record of something skipped so that one unreadable row cannot wedge a caller.
using SkipLog = std::function<void(const json::Object& record)>;
// A log that writes each record as one JSON line to standard error.
const SkipLog& stderr_log();

// Settles the streams of one run (or of all runs): partial text becomes an interrupted response
// in the messages and the transcript, the latest sources a sources entry, open provider calls
// `unresolved`; the stream rows go. Inside the caller's transaction when one is open. A stream
// whose stored sources no longer read, or whose id already names a message, is still settled:
// what cannot be kept is skipped and reported to `log`.
Result<void> settle_interrupted_streams(Store::Locked& store, const std::optional<std::string>& run_id,
                                        const SkipLog& log = stderr_log());

}  // namespace kovra::runtime::store
