// A fork: the first part of a conversation copied into a new one that then goes on by itself.
// Every copied row gets a new identity; tool outputs that the copied part names are copied too,
// and their ids rewritten in every copied text. The source is only read. The bulk of a fork, the
// transcript and the display messages, is copied by SQL in place; C++ only reads what it must
// check (the call/result boundary, the id tokens) and rewrites the few rows that name an output.

#include <limits>
#include <map>
#include <set>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::engine::agent_refusal;
using IdMap = std::map<std::string, std::string>;
using agent_types::context::Message;
using agent_types::context::Part;

// A transcript row below the boundary as the fork needs it: the payload is kept only when it
// holds id-shaped tokens, since only such a row can need rewriting.
struct Row {
  std::int64_t sequence = 0;
  std::string run_id;
  // In text order and with repeats; gather_outputs removes the duplicates.
  std::vector<std::string> tokens;
  std::string payload;
};

// A tool output of the source that the copied part names, still with its old id, run and text;
// copy_outputs maps all three on insertion.
struct Output {
  std::string id;
  std::string run_id;
  std::string payload;
};

// The working state of one fork.
struct Copy {
  // Keeps a reference, so the request must outlive the Copy.
  explicit Copy(const ForkRequest& asked) : request(asked) {}

  const ForkRequest& request;
  // Exclusive: the row whose sequence equals the bound is not copied.
  std::int64_t bound = 0;
  std::string now;
  // Overwritten by each row read, so it ends as the time of the highest copied sequence.
  // copy_messages uses it as its cut-off.
  std::string last_created_at;
  std::vector<Row> rows;
  // Source runs in order of first appearance. The map below is sorted by id, so this list is what
  // preserves the order in which the copies are inserted.
  std::vector<std::string> run_order;
  IdMap runs;
  IdMap outputs;
  // From source sequence to copied sequence. It is empty until copy_transcript fills it; the later
  // steps use it to renumber references or to drop those that point outside the copy.
  std::map<std::int64_t, std::int64_t> sequences;
  std::vector<Output> found;
};

// Hex digits in either case and the hyphen. id_tokens and rewrite_ids both cut text with this
// test, and they must agree on it, or a token found by one would not be replaced by the other.
bool id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Whether a stored message may hold a call or a result part: the kind is written as plain text or,
// in a text from elsewhere, with an escape. Most rows are plain text and need no parsing.
bool may_pair(std::string_view payload) {
  return payload.find("call") != std::string_view::npos || payload.find("result") != std::string_view::npos ||
         payload.find("\\u") != std::string_view::npos;
}

// Tracks the calls still waiting for their result; a copy must not end between the two.
void track_calls(std::string_view payload, std::vector<std::string>& open) {
  if (!may_pair(payload)) return;
  auto message = Message::from_json(payload);
  // A payload that does not parse as a message neither opens nor closes a call.
  if (!message) return;
  for (const auto& part : message->parts) {
    if (const auto* call = part.get<Part::Call>()) open.push_back(call->id);
    if (const auto* result = part.get<Part::Result>()) {
      // A result without an open call of its id is ignored. Calls c1 and c2 followed by the result
      // of c1 leave c2 open.
      const auto it = std::find(open.begin(), open.end(), result->id);
      if (it != open.end()) open.erase(it);
    }
  }
}

// Reads the rows below the boundary once, checking the boundary on the way.
Result<void> read_transcript(sqlite::Database& db, Copy& copy) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT sequence,run_id,payload,created_at FROM transcript WHERE "
                                     "conversation_id=?1 AND sequence<?2 ORDER BY sequence",
                                     std::string_view(copy.request.source), copy.bound));
  std::vector<std::string> open;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // A view into the current row, gone at the next step; whatever must last is copied into the
    // entry.
    const std::string_view payload = stmt.column_text(2);
    Row entry{stmt.column_int64(0), std::string(stmt.column_text(1)), id_tokens(payload), {}};
    if (!entry.tokens.empty()) entry.payload = std::string(payload);
    track_calls(payload, open);
    copy.last_created_at = std::string(stmt.column_text(3));
    copy.rows.push_back(std::move(entry));
  }
  // One unanswered call refuses the whole fork. With a call at sequence 7 and its result at 8, a
  // bound of 8 is refused, while 7 takes neither and 9 takes both.
  if (open.empty()) return ok();
  return agent_refusal("fork_boundary_invalid",
                       "The copy would end with the call " + open.front() + " and no result; fork from before it.");
}

// Follows ids through nested outputs: the rows' tokens start the work list, and each output found
// adds the tokens of its own payload. If a row names A and A names B, both are copied. New ids are
// handed out here, before any text is rewritten, because rewriting needs the complete map.
Result<void> gather_outputs(sqlite::Database& db, Copy& copy) {
  std::vector<std::string> work;
  for (const auto& row : copy.rows) work.insert(work.end(), row.tokens.begin(), row.tokens.end());
  KOVRA_TRY(auto stmt, db.prepare("SELECT run_id,payload FROM tool_outputs WHERE conversation_id=?1 AND id=?2"));
  std::set<std::string> seen;
  while (!work.empty()) {
    const std::string token = std::move(work.back());
    work.pop_back();
    // Each token is looked up once, so outputs that name each other in a circle still let the loop
    // end.
    if (!seen.insert(token).second) continue;
    // SQLite takes new bindings on a stepped statement only after a reset, so the reset comes
    // first on each turn.
    stmt.reset();
    KOVRA_TRY_VOID(detail::bind_all(stmt, std::string_view(copy.request.source), std::string_view(token)));
    KOVRA_TRY(const bool row, stmt.step());
    // An id-shaped token may be something other than an output of this conversation. It then stays
    // out of the map, and the copied texts keep it unchanged.
    if (!row) continue;
    copy.outputs[token] = uuid::v4();
    Output output{token, std::string(stmt.column_text(0)), std::string(stmt.column_text(1))};
    for (auto& inner : id_tokens(output.payload)) work.push_back(std::move(inner));
    copy.found.push_back(std::move(output));
  }
  return ok();
}

// Ids are replaced in the raw text and the outcome is parsed afterwards. A missing configuration,
// or one that is not a JSON object, is an error and stops the fork.
Result<std::string> copied_configuration(sqlite::Database& db, const Copy& copy, std::string_view source_run) {
  KOVRA_TRY(const auto stored, run_configuration_text(db, source_run));
  if (!stored) return Error::coded("run_configuration_missing", "Run configuration missing");
  const std::string& original = *stored;
  KOVRA_TRY(auto value, json::parse(rewrite_ids(original, copy.outputs)));
  if (!value.is_object()) return Error::coded("invalid_run_configuration", "Run configuration is not an object");
  auto& object = value.as_object();
  // The rewriting map holds only output ids, so a run named here would still be one of the source
  // conversation.
  object["resume_run_id"] = nullptr;
  // The Studio selection stays as the source stored it, whatever the rewriting touched.
  KOVRA_TRY(auto source, json::parse(original));
  // Taken from the text before rewriting. A missing or empty list restores nothing.
  if (const auto* studios = source.is_object() ? source.as_object().if_contains("studios") : nullptr) {
    if (studios->is_array() && !studios->as_array().empty()) object["studios"] = *studios;
  }
  return json::to_string(value);
}

// Copies one run together with its configuration, its task grants and its entries in
// agent_report_runs and agent_parent_runs. The configuration must exist; the others are copied
// only where the source run has them.
Result<void> copy_run(sqlite::Database& db, const Copy& copy, const std::string& source_run) {
  const std::string& run = copy.runs.at(source_run);
  KOVRA_TRY(auto live, detail::bound(db, "SELECT status IN " + std::string(kLiveRunStatuses) + " FROM runs WHERE id=?1",
                                     std::string_view(source_run)));
  KOVRA_TRY(const bool row, live.step());
  if (!row) return Error::coded("run_not_found", "Run not found");
  // Left empty, it lets COALESCE keep the source's own status, so 'failed' stays 'failed'. A live
  // run gets an ended status instead, so the copy does not hold a run that still looks active.
  std::optional<std::string> status;
  if (live.column_int64(0) != 0) status = copy.request.live_runs_interrupted ? "interrupted" : "completed";
  // Built from target and source run, so copied runs do not share a client_request_id with their
  // source: target t1 and run r1 give "fork:t1:r1".
  const std::string request = "fork:" + copy.request.target + ":" + source_run;
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                              "error,created_at)\n"
                              "SELECT ?2,?3,?4,fingerprint,COALESCE(?5,status),provider,model,error,created_at FROM "
                              "runs WHERE id=?1",
                              std::string_view(source_run), std::string_view(run),
                              std::string_view(copy.request.target), std::string_view(request), status));
  KOVRA_TRY(const auto configuration, copied_configuration(db, copy, source_run));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO run_configurations VALUES(?1,?2)",
                              std::string_view(run), std::string_view(configuration)));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO task_grants SELECT ?2,revision,payload FROM task_grants WHERE run_id=?1",
                              std::string_view(source_run), std::string_view(run)));
  // The SELECT yields one row or none, so the copy is listed exactly when its source is.
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO agent_report_runs SELECT ?1 WHERE EXISTS(SELECT 1 FROM agent_report_runs "
                              "WHERE run_id=?2)",
                              std::string_view(run), std::string_view(source_run)));
  return detail::exec(db,
                      "INSERT INTO agent_parent_runs SELECT ?1 WHERE EXISTS(SELECT 1 FROM agent_parent_runs WHERE "
                      "run_id=?2)",
                      std::string_view(run), std::string_view(source_run));
}

// The copied runs as one JSON object from source id to copy id, for the statements that map them.
std::string run_map(const Copy& copy) {
  // As one JSON text the whole map fits in a single bound parameter, however many runs there are;
  // json_each turns it back into rows.
  json::Object map;
  for (const auto& [source, run] : copy.runs) map[source] = run;
  return json::to_string(map);
}

// Copies the rows in one statement, in sequence order, then pairs each source sequence with its
// copy's: both sides in order, the n-th with the n-th.
Result<void> copy_transcript(sqlite::Database& db, Copy& copy) {
  const std::string runs = run_map(copy);
  // The LEFT JOIN keeps rows without a run, which get the empty run id. An inner join would drop
  // them, and the pairing by position below would then match the wrong rows.
  KOVRA_TRY_VOID(detail::exec(db,
                              "WITH runs(source,copy) AS MATERIALIZED (SELECT key,value FROM json_each(?4))\n"
                              "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at)\n"
                              "SELECT ?3,coalesce(r.copy,''),t.kind,t.payload,t.created_at FROM transcript t\n"
                              "LEFT JOIN runs r ON r.source=t.run_id\n"
                              "WHERE t.conversation_id=?1 AND t.sequence<?2 ORDER BY t.sequence",
                              std::string_view(copy.request.source), copy.bound,
                              std::string_view(copy.request.target), std::string_view(runs)));
  // Two reads in the same order stepped together: a join of the two numbered lists would compare
  // every row with every other.
  KOVRA_TRY(auto sources, detail::bound(db,
                                        "SELECT sequence FROM transcript WHERE conversation_id=?1 AND sequence<?2 "
                                        "ORDER BY sequence",
                                        std::string_view(copy.request.source), copy.bound));
  // This side needs no bound: fork accepts only a new target, so its rows are the ones just
  // inserted.
  KOVRA_TRY(auto copies, detail::bound(db, "SELECT sequence FROM transcript WHERE conversation_id=?1 ORDER BY sequence",
                                       std::string_view(copy.request.target)));
  for (;;) {
    KOVRA_TRY(const bool source, sources.step());
    KOVRA_TRY(const bool copied, copies.step());
    if (!source || !copied) break;
    // Sources 3, 5, 9 with copies 101, 102, 103 give 3 to 101, 5 to 102 and 9 to 103. Keys arrive
    // in ascending order, so the end of the map is the right hint each time.
    copy.sequences.emplace_hint(copy.sequences.end(), sources.column_int64(0), copies.column_int64(0));
  }
  // Without copied outputs there is no id to replace, and the rows inserted by SQL are already
  // final.
  if (copy.outputs.empty()) return ok();
  KOVRA_TRY(auto update, db.prepare("UPDATE transcript SET payload=?2 WHERE sequence=?1"));
  for (const auto& row : copy.rows) {
    // Tokens alone are not enough: only a row that names a copied output is rewritten, and the
    // others keep the text that SQL copied.
    const bool named = std::any_of(row.tokens.begin(), row.tokens.end(),
                                   [&](const std::string& token) { return copy.outputs.count(token) != 0; });
    if (!named) continue;
    const std::string payload = rewrite_ids(row.payload, copy.outputs);
    update.reset();
    KOVRA_TRY_VOID(detail::bind_all(update, copy.sequences.at(row.sequence), std::string_view(payload)));
    KOVRA_TRY_VOID(update.run());
  }
  return ok();
}

// Runs after the map is complete, so an output that names another one gets the other's new id
// whichever is inserted first.
Result<void> copy_outputs(sqlite::Database& db, const Copy& copy) {
  for (const auto& output : copy.found) {
    // An output can belong to a run that no copied row names; it is then stored with an empty run
    // id.
    const auto run = copy.runs.find(output.run_id);
    const std::string payload = rewrite_ids(output.payload, copy.outputs);
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO tool_outputs(id,conversation_id,run_id,payload) VALUES(?1,?2,?3,?4)",
                                std::string_view(copy.outputs.at(output.id)), std::string_view(copy.request.target),
                                std::string_view(run == copy.runs.end() ? std::string_view() : run->second),
                                std::string_view(payload)));
  }
  return ok();
}

// Needs both the run map and the sequence map, so it has to follow copy_transcript.
Result<void> copy_input_entries(sqlite::Database& db, const Copy& copy) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT input_id,consumer_run_id,sequence FROM input_entries WHERE "
                                     "conversation_id=?1 AND sequence<?2",
                                     std::string_view(copy.request.source), copy.bound));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    const auto sequence = copy.sequences.find(stmt.column_int64(2));
    const auto run = copy.runs.find(std::string(stmt.column_text(1)));
    // An entry whose row or consuming run was not copied is left out, since it would otherwise
    // point into the source.
    if (sequence == copy.sequences.end() || run == copy.runs.end()) continue;
    const std::string id = "fork:" + copy.request.target + ":" + std::string(stmt.column_text(0));
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO input_entries VALUES(?1,?2,?3,?4)",
                                std::string_view(id), std::string_view(copy.request.target),
                                std::string_view(run->second), sequence->second));
  }
}

// Takes only invocations whose stored outcome is 'uncertain' or 'pending' and whose result lies
// below the bound. A NULL result_sequence fails the comparison in SQL, so an invocation without a
// result row is not taken either.
Result<void> copy_open_invocations(sqlite::Database& db, const Copy& copy) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT run_id,response_id,call_id,ordinal,call_sequence,tool,arguments,metadata,"
                                     "state,result,result_sequence FROM tool_invocations\n"
                                     "WHERE conversation_id=?1 AND result_sequence<?2 AND "
                                     "json_extract(result,'$.outcome') IN ('uncertain','pending')",
                                     std::string_view(copy.request.source), copy.bound));
  KOVRA_TRY(auto insert, db.prepare("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,"
                                    "ordinal,call_sequence,tool,arguments,metadata,state,result,result_sequence)\n"
                                    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)"));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    const auto run = copy.runs.find(std::string(stmt.column_text(0)));
    if (run == copy.runs.end()) continue;
    const std::string id = uuid::v4();
    // The prefix separates the copy's response id from the source's, as it does for runs and input
    // entries.
    const std::string response = "fork:" + copy.request.target + ":" + std::string(stmt.column_text(1));
    const auto call_at = copy.sequences.find(stmt.column_int64(4));
    const std::int64_t call_sequence = call_at == copy.sequences.end() ? stmt.column_int64(4) : call_at->second;
    const auto result_at = copy.sequences.find(stmt.column_int64(10));
    const detail::Param result_sequence =
        result_at == copy.sequences.end() ? detail::Param(nullptr) : detail::Param(result_at->second);
    const auto metadata = detail::optional_text(stmt, 7);
    std::optional<std::string> result;
    // The same map as for the transcript, so ids in the result lead to the copied outputs; a NULL
    // result stays empty.
    if (const auto stored = detail::optional_text(stmt, 9)) result = rewrite_ids(*stored, copy.outputs);
    insert.reset();
    KOVRA_TRY_VOID(detail::bind_all(
        insert, std::string_view(id), std::string_view(copy.request.target), std::string_view(run->second),
                std::string_view(response), stmt.column_text(2), stmt.column_int64(3), call_sequence,
                stmt.column_text(5), stmt.column_text(6), metadata, stmt.column_text(8),
                result, result_sequence));
    KOVRA_TRY_VOID(insert.run());
  }
}

// The newest checkpoint whose sequences all lie in the copy, renumbered.
Result<void> copy_checkpoint(sqlite::Database& db, const Copy& copy) {
  // Newest first, and the first that fits is written and ends the search. If none fits, the copy
  // has no checkpoint and the fork still succeeds.
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM summaries WHERE conversation_id=?1 ORDER BY rowid DESC",
                                     std::string_view(copy.request.source)));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    auto value = json::parse(stmt.column_text(0));
    // A summary that cannot be read is passed over for an older one and does not fail the fork.
    if (!value) continue;
    auto checkpoint = agent_core::compaction::Checkpoint::from_value(*value);
    if (!checkpoint) continue;
    const auto through = copy.sequences.find(checkpoint->through_sequence);
    const auto kept = copy.sequences.find(checkpoint->first_kept_sequence);
    // With a bound of 30, a checkpoint through sequence 40 finds no entry and is skipped; an older
    // one through 20 can still be used.
    if (through == copy.sequences.end() || kept == copy.sequences.end()) continue;
    const auto from = copy.sequences.find(checkpoint->from_sequence);
    checkpoint->id = uuid::v4();
    // The earlier checkpoint is not copied, so the link to it is cleared.
    checkpoint->previous_id.reset();
    checkpoint->through_sequence = through->second;
    checkpoint->first_kept_sequence = kept->second;
    // The start is judged less strictly than the other two sequences: without a copied row it
    // becomes 1 and the checkpoint is kept.
    checkpoint->from_sequence = from == copy.sequences.end() ? 1 : from->second;
    if (checkpoint->retention) {
      std::vector<agent_core::compaction::ArchivedObservation> kept_images;
      for (auto image : checkpoint->retention->archived_observations) {
        // Observations are renumbered one by one, and one whose row lies outside the copy is
        // dropped from the list.
        const auto at = copy.sequences.find(image.sequence);
        if (at == copy.sequences.end()) continue;
        image.sequence = at->second;
        kept_images.push_back(std::move(image));
      }
      checkpoint->retention->archived_observations = std::move(kept_images);
    }
    // Rewriting works on the serialized text, after the renumbering, so it reaches ids in any
    // field. The checkpoint's own new id is not in the map and passes through unchanged.
    const std::string payload = rewrite_ids(json::to_string(checkpoint->to_value()), copy.outputs);
    return detail::exec(db, "INSERT INTO summaries VALUES(?1,?2,?3,?4,?5)",
                        std::string_view(checkpoint->id), std::string_view(copy.request.target),
                        checkpoint->through_sequence, std::string_view(payload), std::string_view(copy.now));
  }
}

// Copies the display messages up to the copied transcript's last moment under new ids, then their
// attachments, pairing each source message with its copy in row order as the transcript does.
Result<void> copy_messages(sqlite::Database& db, const Copy& copy) {
  // The connection's own id function: the SQL spelling of a random id costs more than the copy.
  constexpr std::string_view insert =
      "INSERT INTO messages(id,conversation_id,role,content,created_at)\n"
      "SELECT uuid_v4(),?3,role,content,created_at FROM messages WHERE conversation_id=?1 AND created_at<=?2 "
      "ORDER BY rowid";
  // The cut is inclusive: a message with the same time as the last copied row still goes along.
  KOVRA_TRY_VOID(detail::exec(db, insert, std::string_view(copy.request.source),
                              std::string_view(copy.last_created_at), std::string_view(copy.request.target)));
  // The source messages that have attachments. If there are none, the pairing of messages is
  // skipped altogether.
  std::set<std::string> attached;
  KOVRA_TRY(auto owners,
            detail::bound(db, "SELECT DISTINCT message_id FROM message_attachments WHERE conversation_id=?1",
                          std::string_view(copy.request.source)));
  for (;;) {
    KOVRA_TRY(const bool row, owners.step());
    if (!row) break;
    attached.emplace(owners.column_text(0));
  }
  if (attached.empty()) return ok();
  // Source and copies in row order, stepped together as the transcript's are.
  KOVRA_TRY(auto sources, detail::bound(db,
                                        "SELECT id FROM messages WHERE conversation_id=?1 AND created_at<=?2 "
                                        "ORDER BY rowid",
                                        std::string_view(copy.request.source), std::string_view(copy.last_created_at)));
  KOVRA_TRY(auto copies, detail::bound(db, "SELECT id FROM messages WHERE conversation_id=?1 ORDER BY rowid",
                                       std::string_view(copy.request.target)));
  // OR IGNORE skips a row that would break a uniqueness rule and lets the rest go in.
  KOVRA_TRY(auto insert_attachments,
            db.prepare("INSERT OR IGNORE INTO message_attachments(message_id,conversation_id,position,path,name,kind,"
                       "size,mime,origin)\n"
                       "SELECT ?2,?3,position,path,name,kind,size,mime,origin FROM message_attachments "
                       "WHERE message_id=?1"));
  for (;;) {
    KOVRA_TRY(const bool source, sources.step());
    KOVRA_TRY(const bool copied, copies.step());
    if (!source || !copied) break;
    const std::string source_id(sources.column_text(0));
    // Both cursors have already moved by this point, so skipping keeps them in step. Advancing
    // only one of them would give attachments to the wrong message.
    if (!attached.contains(source_id)) continue;
    insert_attachments.reset();
    KOVRA_TRY_VOID(detail::bind_all(insert_attachments, std::string_view(source_id),
                                    std::string_view(copies.column_text(0)), std::string_view(copy.request.target)));
    KOVRA_TRY_VOID(insert_attachments.run());
  }
  return ok();
}

}  // namespace

// Cuts the text into the longest runs of id characters and keeps those of 36 characters with four
// hyphens. In {"id":"..."} the d of the key is a run too, but far too short. Where the hyphens
// stand is not checked; a false match costs gather_outputs one lookup that finds nothing.
std::vector<std::string> id_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!id_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && id_char(text[end])) ++end;
    const auto token = text.substr(i, end - i);
    if (token.size() == 36 && std::count(token.begin(), token.end(), '-') == 4) tokens.emplace_back(token);
    i = end;
  }
  return tokens;
}

// Replaces whole runs only, so an id inside a longer run of hex digits or hyphens is left alone.
// It is a single pass: a replacement is not looked up again, and everything else is copied byte
// for byte. JSON text stays valid because the new ids need no escaping.
std::string rewrite_ids(std::string_view text, const IdMap& ids) {
  if (ids.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!id_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && id_char(text[end])) ++end;
    const std::string token(text.substr(i, end - i));
    const auto it = ids.find(token);
    out += it == ids.end() ? token : it->second;
    i = end;
  }
  return out;
}

// Makes many writes and opens no transaction, so an error halfway does not undo the earlier ones;
// a caller that wants all or nothing needs its own transaction around this. The order of the steps
// matters, because each one fills maps that later ones read.
Result<void> fork(sqlite::Database& db, const ForkRequest& request) {
  Copy copy(request);
  // Without a boundary the largest integer stands in, so the same "sequence<bound" queries take
  // the whole conversation.
  copy.bound = request.boundary.value_or(std::numeric_limits<std::int64_t>::max());
  // Either trace is enough to refuse: a conversation row, or a run stored under that id.
  // copy_transcript relies on this when it pairs rows by position.
  KOVRA_TRY(const bool taken, detail::ask(db,
                                          "SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?1) OR EXISTS(SELECT 1 "
                                          "FROM runs WHERE conversation_id=?1)",
                                          std::string_view(request.target)));
  if (taken) return agent_refusal("fork_target_exists", "A fork goes into a new conversation.");
  KOVRA_TRY_VOID(read_transcript(db, copy));
  // Covers an unknown source as well as a boundary at or below its first row. This and the
  // boundary check come before the first write, so a refusal leaves nothing behind.
  if (copy.rows.empty()) {
    return agent_refusal("fork_source_unknown", "There is nothing to copy from that conversation.");
  }
  copy.now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO conversations(id,title,created_at,updated_at,project_id) SELECT "
                              "?2,title,?3,?3,project_id FROM conversations WHERE id=?1",
                              std::string_view(request.source), std::string_view(request.target),
                              std::string_view(copy.now)));
  for (const auto& row : copy.rows) {
    // A run gets its new id at the first row that names it. Rows without a run have nothing to
    // map.
    if (row.run_id.empty() || copy.runs.count(row.run_id) != 0) continue;
    copy.runs[row.run_id] = uuid::v4();
    copy.run_order.push_back(row.run_id);
  }
  // Has to precede copy_run, which already rewrites the configurations with the map of outputs.
  KOVRA_TRY_VOID(gather_outputs(db, copy));
  for (const auto& run : copy.run_order) KOVRA_TRY_VOID(copy_run(db, copy, run));
  KOVRA_TRY_VOID(copy_outputs(db, copy));
  // From here on the sequence map is filled; input entries, invocations and the checkpoint all
  // depend on it.
  KOVRA_TRY_VOID(copy_transcript(db, copy));
  KOVRA_TRY_VOID(copy_input_entries(db, copy));
  KOVRA_TRY_VOID(copy_open_invocations(db, copy));
  KOVRA_TRY_VOID(copy_checkpoint(db, copy));
  return copy_messages(db, copy);
}

}  // namespace kovra::runtime::store::agent_links
