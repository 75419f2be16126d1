// The settlement of streams that a stop or a restart left half written.

#include <cstdio>

#include <boost/json.hpp>

#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {
namespace {

struct SourcedStream {
  std::string id, run_id, conversation_id, payload;
};

detail::Param run_param(const std::optional<std::string>& run_id) {
  return run_id ? detail::Param(std::string_view(*run_id)) : detail::Param(nullptr);
}

void skipped(const SkipLog& log, std::string_view what, std::string_view stream, const std::string& why) {
  json::Object record;
  record["event"] = "stream_settlement_skipped";
  record["what"] = what;
  record["stream"] = stream;
  record["error"] = why;
  if (log) log(record);
}

Result<std::vector<SourcedStream>> sourced_streams(sqlite::Database& db, const std::optional<std::string>& run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT s.id, s.run_id, s.conversation_id, e.payload FROM model_streams s JOIN "
                                     "runtime_events e ON e.sequence=(SELECT MAX(sequence) FROM runtime_events WHERE "
                                     "run_id=s.run_id AND kind='message.sources' AND json_valid(payload) AND "
                                     "json_extract(payload, '$.id')=s.id) WHERE length(s.content)>0 AND "
                                     "(?1 IS NULL OR s.run_id=?1)",
                                     run_param(run_id)));
  std::vector<SourcedStream> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                   std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
  }
}

// The historical sources message of one stream, or the reason it cannot be built.
Result<json::Value> sources_message(const SourcedStream& s) {
  KOVRA_TRY(auto payload, json::parse(s.payload));
  std::vector<agent_types::hosted::Citation> citations;
  std::vector<agent_types::hosted::WebSource> sources;
  if (const auto* o = payload.if_object()) {
    if (const auto* c = o->if_contains("citations"); c && c->is_array()) {
      KOVRA_TRY(citations, read_citations(*c));
    }
    if (const auto* w = o->if_contains("sources"); w && w->is_array()) {
      KOVRA_TRY(sources, read_web_sources(*w));
    }
  }
  auto message = agent_types::context::Message::historical_web_sources(s.id, std::move(citations), std::move(sources));
  json::Value value = message.to_value();
  value.get_object()["ui_response_id"] = s.id;
  return value;
}

// The stream rows of the scope become history: sources, partial answers, messages; then they go.
Result<void> settle_streams(sqlite::Database& db, const std::optional<std::string>& run_id, const SkipLog& log) {
  KOVRA_TRY(const auto streams, sourced_streams(db, run_id));
  for (const auto& s : streams) {
    auto message = sources_message(s);
    if (!message) {
      skipped(log, "sources", s.id, message.error().message);
      continue;
    }
    KOVRA_TRY_VOID(append_transcript(db, s.conversation_id, s.run_id, "interrupted_sources", *message));
  }
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) SELECT "
                              "conversation_id, run_id, 'interrupted_response', json_object('role', 'assistant', "
                              "'parts', json_array(json_object('kind', 'text', 'text', ?2), json_object('kind', "
                              "'text', 'text', content))), created_at FROM model_streams WHERE length(content)>0 "
                              "AND (?1 IS NULL OR run_id=?1) ORDER BY rowid",
                              run_param(run_id), kInterruptedNotice));
  {
    // A stream whose id already names a message keeps that message; its text stays in the transcript.
    KOVRA_TRY(auto clash, detail::bound(db,
                                        "SELECT id FROM model_streams WHERE length(content)>0 AND (?1 IS NULL OR "
                                        "run_id=?1) AND id IN (SELECT id FROM messages)",
                                        run_param(run_id)));
    for (;;) {
      KOVRA_TRY(const bool row, clash.step());
      if (!row) break;
      skipped(log, "message", clash.column_text(0), "a message with this id exists");
    }
  }
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO messages SELECT id, conversation_id, 'assistant', content, created_at FROM "
                              "model_streams WHERE length(content)>0 AND (?1 IS NULL OR run_id=?1) AND id NOT IN "
                              "(SELECT id FROM messages) ORDER BY rowid",
                              run_param(run_id)));
  return detail::exec(db, "DELETE FROM model_streams WHERE ?1 IS NULL OR run_id=?1", run_param(run_id));
}

}  // namespace

const SkipLog& stderr_log() {
  static const SkipLog log = [](const json::Object& record) {
    const std::string line = json::to_string(record);
    std::fprintf(stderr, "%s\n", line.c_str());
  };
  return log;
}

Result<void> settle_interrupted_streams(Store::Locked& store, const std::optional<std::string>& run_id,
                                        const SkipLog& log) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction_or_join());
  // A run's end reaches its own calls through the run's index: the table keeps a row for every
  // model call ever made, and an "?1 IS NULL OR" condition would read all of it at every run's end.
  KOVRA_TRY_VOID(
      run_id ? detail::exec(db,
                            "UPDATE model_provider_operations SET state='unresolved' WHERE run_id=?1 AND "
                            "state='started'",
                            std::string_view(*run_id))
             : detail::exec(db, "UPDATE model_provider_operations SET state='unresolved' WHERE state='started'"));
  // The writes into the transcript and messages are costly to prepare; most runs end with no stream left.
  KOVRA_TRY(const bool open, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM model_streams WHERE ?1 IS NULL OR run_id=?1)",
                                          run_param(run_id)));
  if (open) KOVRA_TRY_VOID(settle_streams(db, run_id, log));
  if (tx.owns()) KOVRA_TRY_VOID(detail::commit(tx));
  return ok();
}

}  // namespace kovra::runtime::store
