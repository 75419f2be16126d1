// Recall reads over the state database's own journal tables: `actions` for an action reference,
// `tool_outputs` for a stored output, `transcript` for entries.

#include "journal_history_read.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/agent_types/context.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::journal::history {
namespace {

namespace core = agent_core;
using store::detail::bound;

// One answer covers both a reference that does not exist and one that belongs to another
// conversation, since the queries below filter by conversation and see no row in either case.
Error unavailable() {
  const core::invocation::RejectedBeforeDispatch refusal{
      std::string(kSourceUnavailable), std::string(core::history_tools::kFreshSourceReason), nullptr};
  return refusal.error();
}

Error unsupported() { return Error(std::string(kSelectorUnsupported), "The history read selector is not supported"); }

// A signed 64-bit integer member; none for a missing member or any other kind of value.
std::optional<std::int64_t> integer_member(const json::Object& args, std::string_view name) {
  const auto* value = args.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  // An unsigned value is taken only if it fits: 9223372036854775807 is returned, while
  // 9223372036854775808 counts as no integer instead of wrapping to a negative one.
  if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return std::nullopt;
}

// Checks the arguments against the history tool's own definition, so what this reader accepts
// follows that definition.
Result<void> validate(const json::Value& arguments) {
  return core::invocation::validate_arguments(core::history_tools::definition(false, true, true), arguments);
}

// The stored payload written back as a message: only the message's own fields come out.
Result<json::Value> message_of(std::string_view payload) {
  // A stored payload that does not parse as a message is an error, and it ends the whole read that
  // asked for it.
  KOVRA_TRY(auto message, agent_types::context::Message::from_json(payload));
  return message.to_value();
}

// The shape shared by exact reads, neighbors and pages. `annotate_object` later finds the row
// again by the `sequence` set here.
Result<json::Object> entry(std::int64_t sequence, std::string_view payload) {
  KOVRA_TRY(auto message, message_of(payload));
  json::Object out;
  out["sequence"] = sequence;
  out["message"] = std::move(message);
  return out;
}

// The query takes the conversation from the action's run, hence the join: an action id alone must
// not open another conversation's result.
Result<json::Value> read_action(sqlite::Database& db, std::string_view conversation_id, std::string_view action) {
  KOVRA_TRY(auto stmt, bound(db,
                             "SELECT a.status,a.result FROM actions a JOIN runs r ON r.id=a.run_id "
                             "WHERE r.conversation_id=?1 AND a.id=?2",
                             conversation_id, action));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return unavailable();
  json::Object out;
  out["action_id"] = action;
  out["status"] = stmt.column_text(0);
  // An action without a stored result is still a valid answer and gives JSON null. A stored result
  // has to be JSON text; if it does not parse, the read fails.
  if (stmt.column_is_null(1)) {
    out["result"] = nullptr;
  } else {
    KOVRA_TRY(out["result"], json::parse(stmt.column_text(1)));
  }
  out["content_trust"] = core::tool_output::kContentTrust;
  return json::Value(std::move(out));
}

// Fetches the whole payload and leaves the choice of the part to return to `output_page`, which
// gets the full arguments.
Result<json::Value> read_output(sqlite::Database& db, std::string_view conversation_id, std::string_view output_ref,
                                const json::Value& arguments) {
  KOVRA_TRY(auto stmt, bound(db, "SELECT payload FROM tool_outputs WHERE conversation_id=?1 AND id=?2",
                             conversation_id, output_ref));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return unavailable();
  const std::string payload(stmt.column_text(0));
  KOVRA_TRY(auto page, core::history_tools::output_page(payload, arguments));
  return json::Value(std::move(page));
}

// The entries on one side of `sequence`, nearest first.
Result<void> neighbors_on_side(sqlite::Database& db, std::string_view sql, std::string_view conversation_id,
                               std::int64_t sequence, std::int64_t count, std::vector<json::Object>& out) {
  // The SQL must take the conversation, the sequence and the row limit as ?1 to ?3, and select the
  // sequence before the payload.
  KOVRA_TRY(auto stmt, bound(db, sql, conversation_id, sequence, count));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    KOVRA_TRY(auto item, entry(stmt.column_int64(0), stmt.column_text(1)));
    out.push_back(std::move(item));
  }
}

Result<json::Value> read_exact(sqlite::Database& db, std::string_view conversation_id, std::int64_t sequence,
                               const json::Object& args) {
  KOVRA_TRY(auto stmt, bound(db, "SELECT run_id,payload FROM transcript WHERE conversation_id=?1 AND sequence=?2",
                             conversation_id, sequence));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return unavailable();
  KOVRA_TRY(auto reply, entry(sequence, stmt.column_text(1)));

  const auto wanted = integer_member(args, "neighbors");
  // A missing or negative count means the default, but 0 is kept and asks for no neighbors.
  const std::int64_t n = wanted && *wanted >= 0 ? *wanted : kDefaultNeighbors;
  const auto* images = args.if_contains("include_images");
  const bool with_images = images != nullptr && images->is_bool() && images->as_bool();
  std::vector<json::Object> around;
  // Neighbors are left out when the caller points into the entry or asks for images, whatever
  // count was given.
  if (n >= 1 && !args.contains("entry_pointer") && !with_images) {
    // Descending order makes the limit keep the entries closest before this one; ascending order
    // would return the oldest of the conversation.
    KOVRA_TRY_VOID(neighbors_on_side(db,
                                     "SELECT sequence,payload FROM transcript WHERE conversation_id=?1 AND "
                                     "sequence<?2 ORDER BY sequence DESC LIMIT ?3",
                                     conversation_id, sequence, n, around));
    KOVRA_TRY_VOID(neighbors_on_side(db,
                                     "SELECT sequence,payload FROM transcript WHERE conversation_id=?1 AND "
                                     "sequence>?2 ORDER BY sequence ASC LIMIT ?3",
                                     conversation_id, sequence, n, around));
    // Puts the two sides into reading order. Around sequence 10 with n = 2 the queries can give 9,
    // 8, 11, 12, which become 8, 9, 11, 12.
    std::stable_sort(around.begin(), around.end(), [](const json::Object& a, const json::Object& b) {
      return a.at("sequence").as_int64() < b.at("sequence").as_int64();
    });
  }
  json::Array neighbors;
  for (auto& item : around) neighbors.emplace_back(std::move(item));
  // Set even when empty, so the reply to an exact read has the list in every case.
  reply["neighbors"] = std::move(neighbors);
  return json::Value(std::move(reply));
}

Result<json::Value> read_page(sqlite::Database& db, std::string_view conversation_id, std::int64_t after,
                              const json::Object& args) {
  const auto wanted = integer_member(args, "limit");
  // A larger request is cut to the maximum, not refused; a missing or negative one gets the
  // default.
  const std::int64_t limit = wanted && *wanted >= 0 ? std::min(*wanted, kMaxPageEntries) : kDefaultPageEntries;
  // The running payload total stops the page once it would pass its budget; the first entry
  // always comes back, however large.
  KOVRA_TRY(auto stmt, bound(db,
                             "WITH raw AS MATERIALIZED (SELECT sequence,payload FROM transcript WHERE "
                             "conversation_id=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3), bounded AS (SELECT "
                             "*,SUM(length(CAST(payload AS BLOB))) OVER (ORDER BY sequence) AS bytes,ROW_NUMBER() "
                             "OVER (ORDER BY sequence) AS n FROM raw) SELECT sequence,payload FROM bounded WHERE "
                             "bytes<=131072 OR n=1 ORDER BY sequence",
                             conversation_id, after, limit + 1));
  // The query allows 131072 payload bytes. With payloads of 100000 and 40000 bytes the running
  // totals are 100000 and 140000, so only the first comes back. A first payload of 200000 bytes
  // comes back alone through `n=1`.
  json::Array entries;
  // Starts as null and stays null if no entry is added.
  json::Value cursor;
  while (static_cast<std::int64_t>(entries.size()) < limit) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    const std::int64_t sequence = stmt.column_int64(0);
    KOVRA_TRY(auto item, entry(sequence, stmt.column_text(1)));
    // Ready-made arguments for reading just this entry again: its own sequence and no neighbors.
    item["read_with"] = json::Object{{"sequence", sequence}, {"neighbors", 0}};
    entries.emplace_back(std::move(item));
    // Ends as the last returned sequence. Given back as `after_sequence` it continues without a
    // repeat, because the query asks for strictly greater values.
    cursor = sequence;
  }
  json::Object reply;
  reply["entries"] = std::move(entries);
  reply["next_cursor"] = std::move(cursor);
  reply["content_trust"] = core::tool_output::kContentTrust;
  return json::Value(std::move(reply));
}

// Every selector but an action reference.
Result<json::Value> read_journal(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments) {
  // Must stay ahead of `as_object`, which needs an object.
  KOVRA_TRY_VOID(validate(arguments));
  const auto& args = arguments.as_object();
  // The selectors have a fixed priority: `output_ref` before `sequence`, and `sequence` before
  // `after_sequence`. Output pages return here and get no run status, as they are not transcript
  // entries.
  if (const auto* output = args.if_contains("output_ref"); output != nullptr && output->is_string()) {
    return read_output(db, conversation_id, output->as_string(), arguments);
  }
  std::optional<json::Value> reply;
  if (const auto sequence = integer_member(args, "sequence")) {
    // A read that finds nothing leaves through this macro with its error, so `reply` holds a value
    // when it is annotated below.
    KOVRA_TRY(reply, read_exact(db, conversation_id, *sequence, args));
  } else if (const auto after = integer_member(args, "after_sequence"); after && *after >= 0) {
    KOVRA_TRY(reply, read_page(db, conversation_id, *after, args));
  } else {
    // Reached when no selector is usable, including a negative `after_sequence`.
    return unsupported();
  }
  KOVRA_TRY_VOID(annotate(db, conversation_id, reply->as_object()));
  return std::move(*reply);
}

// Adds the run's id and status to an object that names a transcript sequence. An object without a
// sequence, or whose row is not found, stays as it is and counts as success.
Result<void> annotate_object(sqlite::Database& db, std::string_view conversation_id, json::Object& item) {
  const auto sequence = integer_member(item, "sequence");
  if (!sequence) return ok();
  KOVRA_TRY(auto stmt, bound(db, "SELECT run_id FROM transcript WHERE conversation_id=?1 AND sequence=?2",
                             conversation_id, *sequence));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return ok();
  const std::string run_id(stmt.column_text(0));
  KOVRA_TRY(auto status, bound(db, "SELECT status FROM runs WHERE conversation_id=?1 AND id=?2",
                               conversation_id, std::string_view(run_id)));
  KOVRA_TRY(const bool known, status.step());
  item["run_id"] = run_id;
  // The transcript may name a run that has no row in this conversation; the entry then keeps its
  // `run_id` with the status "unknown".
  item["run_status"] = known ? status.column_text(0) : std::string_view("unknown");
  return ok();
}

Result<void> annotate_list(sqlite::Database& db, std::string_view conversation_id, json::Object& reply,
                           std::string_view name) {
  // A missing list is normal: a page has `entries` and an exact read has `neighbors`, and
  // `annotate` tries both names on either reply.
  auto* list = reply.if_contains(name);
  if (list == nullptr || !list->is_array()) return ok();
  for (auto& item : list->as_array()) {
    if (item.is_object()) KOVRA_TRY_VOID(annotate_object(db, conversation_id, item.as_object()));
  }
  return ok();
}

}  // namespace

// Changes `reply` in place. The object itself is tried first: an exact read has a `sequence` at
// the top, while a page has none and passes through to its list.
Result<void> annotate(sqlite::Database& db, std::string_view conversation_id, json::Object& reply) {
  KOVRA_TRY_VOID(annotate_object(db, conversation_id, reply));
  KOVRA_TRY_VOID(annotate_list(db, conversation_id, reply, "entries"));
  return annotate_list(db, conversation_id, reply, "neighbors");
}

// An `action_ref` string wins over every other selector. Anything else, including arguments that
// are no object, goes to `read_journal`, which validates them itself, so validation runs once on
// either path.
Result<json::Value> read_source(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments) {
  const auto* action = arguments.is_object() ? arguments.as_object().if_contains("action_ref") : nullptr;
  if (action == nullptr || !action->is_string()) return read_journal(db, conversation_id, arguments);
  KOVRA_TRY_VOID(validate(arguments));
  return read_action(db, conversation_id, action->as_string());
}

}  // namespace kovra::runtime::journal::history
