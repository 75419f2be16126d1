// The triggers that mark conversations in the remote outbox whenever a write changes what another
// device mirrors of them, whatever code made the write. The texts are assembled once from constant
// pieces (conditions, id forms, the outbox insert) so that every trigger uses the same ones.

#include <string>

#include "kovra/runtime/store/statements.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations::ddl {
namespace {

// Assembles the SQL text of triggers that add rows to `remote_outbox`, and of one that keeps rows
// out of it. `trigger` wraps a body built by `snapshots_of` or `table_snapshot`, the build
// functions join the results, and the functions at the end build their text on first use and
// return the same string from then on. The arguments are pieces of SQL, such as `NEW.id`, which
// SQLite evaluates when a trigger fires. The trigger on the outbox itself drops rows of helper
// conversations, so the others need not test for them.
constexpr std::string_view kMirror =
    "((SELECT enabled FROM remote_configuration WHERE id=1)=1 OR EXISTS(SELECT 1 FROM metadata WHERE "
    "key='remote_initialized'))";
// Narrower than `kMirror`: with `enabled` at 1 but no `remote_initialized` key, triggers under
// this condition stay silent while the others fire. If the configuration row is missing, the first
// half of `kMirror` is NULL and the key alone decides.
constexpr std::string_view kInitialised = "EXISTS(SELECT 1 FROM metadata WHERE key='remote_initialized')";
constexpr std::string_view kRandomId = "lower(hex(randomblob(16)))";
constexpr std::string_view kUuidId = store::detail::kUuidSql;
// Evaluated at each firing, not when the text is built: UTC with milliseconds.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// The parts are only views. The result of a nested `cat` lives until the end of the full
// expression, long enough to be copied here.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// CREATE TRIGGER IF NOT EXISTS <name> <fires> WHEN <when> BEGIN <body>; END;
std::string trigger(std::string_view name, std::string_view fires, std::string_view when, std::string_view body) {
  // IF NOT EXISTS leaves a trigger of the same name as it is, so an edited text has no effect on a
  // database that already has the trigger unless that one is dropped first. The body must come
  // without its final semicolon, which is added here.
  return cat({"CREATE TRIGGER IF NOT EXISTS ", name, " ", fires, " WHEN ", when, " BEGIN ", body, "; END;\n"});
}

// One snapshot row for each conversation id the SELECT tail yields as `column`.
std::string snapshots_of(std::string_view column, std::string_view from_where) {
  // The id is evaluated for each selected row, so several conversations get different ids. A
  // SELECT that finds nothing adds nothing, and the write that fired the trigger goes on.
  return cat({"INSERT INTO remote_outbox(id, conversation_id, kind, created_at) SELECT ", kRandomId, ", ", column,
              ", 'snapshot', ", kNow, " ", from_where});
}

// The five-column snapshot row of the per-table triggers, with a UUID-form id.
std::string table_snapshot(std::string_view conversation, std::string_view message) {
  return cat({"INSERT INTO remote_outbox(id, conversation_id, message_id, kind, created_at) VALUES(", kUuidId, ", ",
              conversation, ", ", message, ", 'snapshot', ", kNow, ")"});
}

// The conversations above `start` along conversation-kind links, each once.
std::string ancestors_of(std::string_view start) {
  // With links A to B and B to C, starting at C gives B and then A, but not C itself. UNION,
  // unlike UNION ALL, drops ids already found, so the recursion ends even if the links form a
  // circle.
  return cat({"FROM conversations WHERE id IN (WITH RECURSIVE ancestors(id) AS (SELECT parent_session FROM "
              "agent_links WHERE child_session=",
              start,
              " AND kind='conversation' UNION SELECT l.parent_session FROM agent_links l JOIN ancestors a ON "
              "l.child_session=a.id WHERE l.kind='conversation') SELECT id FROM ancestors)"});
}

std::string build_remote_triggers() {
  struct Table {
    std::string_view name, conversation, message;
  };
  // Only `messages` and `model_streams` name a message in their row; the others put NULL there.
  constexpr Table kTables[] = {{"conversations", "NEW.id", "NULL"},
                               {"messages", "NEW.conversation_id", "NEW.id"},
                               {"runs", "NEW.conversation_id", "NULL"},
                               {"activities", "NEW.conversation_id", "NULL"},
                               {"model_streams", "NEW.conversation_id", "NEW.id"}};
  std::string out;
  for (const auto& t : kTables) {
    for (std::string_view event : {"INSERT", "UPDATE"}) {
      out += trigger(cat({"remote_", t.name, "_", event}), cat({"AFTER ", event, " ON ", t.name}), kMirror,
                     table_snapshot(t.conversation, t.message));
    }
  }
  // A run also marks the conversations that link to its own as parents, whatever the kind of link.
  // These triggers come on top of the ones made for `runs` in the loop above.
  for (std::string_view event : {"INSERT", "UPDATE"}) {
    out += trigger(cat({"remote_runs_parent_", event}), cat({"AFTER ", event, " ON runs"}), kMirror,
                   snapshots_of("parent_session", "FROM agent_links WHERE child_session=NEW.conversation_id"));
  }
  // Takes the id from OLD, since the row is already gone and a SELECT on `conversations` would not
  // find it.
  out += trigger("remote_conversations_delete", "AFTER DELETE ON conversations", kMirror,
                 cat({"INSERT INTO remote_outbox(id, conversation_id, kind, created_at) VALUES(", kRandomId,
                      ", OLD.id, 'deleted', ", kNow, ")"}));
  // The conversation is reached through the run the approval names; if there is no such run,
  // nothing is marked.
  out += trigger("remote_approvals_insert", "AFTER INSERT ON approvals", kMirror,
                 snapshots_of("conversation_id", "FROM runs WHERE id=NEW.run_id"));
  out += trigger("remote_approvals_update", "AFTER UPDATE ON approvals", kMirror,
                 snapshots_of("conversation_id", "FROM runs WHERE id=NEW.run_id"));
  out += trigger("remote_queue_INSERT", "AFTER INSERT ON queued_inputs", kInitialised,
                 snapshots_of("conversation_id", "FROM runs WHERE id=NEW.run_id"));
  out += trigger("remote_queue_UPDATE", "AFTER UPDATE ON queued_inputs", kInitialised,
                 snapshots_of("conversation_id", "FROM runs WHERE id=NEW.run_id"));
  // A delete has no NEW row, so the run is taken from OLD.
  out += trigger("remote_queue_DELETE", "AFTER DELETE ON queued_inputs", kInitialised,
                 snapshots_of("conversation_id", "FROM runs WHERE id=OLD.run_id"));
  return out;
}

std::string build_agent_card_triggers() {
  // Used for both `agent_links` and `agent_reports`, so both tables need a `parent_session`
  // column.
  const std::string links = snapshots_of("id", "FROM conversations WHERE id=NEW.parent_session");
  // Goes from the approval's run to its conversation and from there up to the parents. The EXISTS
  // test skips links whose parent has no conversation row.
  const std::string approvals = snapshots_of(
      "l.parent_session",
      "FROM agent_links l WHERE l.child_session=(SELECT conversation_id FROM runs WHERE id=NEW.run_id) "
      "AND EXISTS(SELECT 1 FROM conversations WHERE id=l.parent_session)");
  std::string out;
  for (std::string_view event : {"INSERT", "UPDATE"}) {
    out += trigger(cat({"remote_agent_links_", event}), cat({"AFTER ", event, " ON agent_links"}), kMirror, links);
    out += trigger(cat({"remote_agent_reports_", event}), cat({"AFTER ", event, " ON agent_reports"}), kMirror, links);
    out += trigger(cat({"remote_agent_approvals_", event}), cat({"AFTER ", event, " ON approvals"}), kMirror,
                   approvals);
  }
  // Only a new activity marks the parents; a later update marks just its own conversation, through
  // the trigger in `build_remote_triggers`.
  out += trigger("remote_agent_activities_INSERT", "AFTER INSERT ON activities", kMirror,
                 snapshots_of("l.parent_session",
                              "FROM agent_links l WHERE l.child_session=NEW.conversation_id "
                              "AND EXISTS(SELECT 1 FROM conversations WHERE id=l.parent_session)"));
  return out;
}

std::string build_agent_conversation_triggers() {
  std::string out;
  out += trigger("remote_agent_conversation_INSERT", "AFTER INSERT ON agent_links",
                 cat({kMirror, " AND NEW.kind='conversation' AND 1"}),
                 snapshots_of("id", "FROM conversations WHERE id=NEW.child_session"));
  // IS NOT also compares NULL, so a first report replacing NULL counts as a change; with a plain
  // inequality the result would be NULL and the trigger would not fire.
  out += trigger("remote_agent_conversation_UPDATE", "AFTER UPDATE ON agent_links",
                 cat({kMirror, " AND NEW.kind='conversation' AND OLD.report IS NOT NEW.report"}),
                 snapshots_of("id", "FROM conversations WHERE id=NEW.child_session"));
  out += trigger("remote_agent_conversation_DELETE", "AFTER DELETE ON agent_links",
                 cat({kMirror, " AND OLD.kind='conversation' AND 1"}),
                 snapshots_of("id", "FROM conversations WHERE id=OLD.child_session"));
  out += trigger("remote_agent_links_DELETE", "AFTER DELETE ON agent_links", kMirror,
                 snapshots_of("id", "FROM conversations WHERE id=OLD.parent_session"));
  // Marks the direct children only, and only when the title really differs.
  out += trigger("remote_agent_parent_title", "AFTER UPDATE OF title ON conversations",
                 cat({kMirror, " AND OLD.title IS NOT NEW.title"}),
                 snapshots_of("child_session", "FROM agent_links WHERE parent_session=NEW.id AND kind='conversation'"));
  return out;
}

std::string build_agent_group_triggers() {
  std::string out;
  // UPDATE OF fires when a column is named in the statement, even if its value stays the same, so
  // the condition filters those writes out. The changed conversation itself is marked by
  // `remote_conversations_UPDATE`; this adds those above it.
  out += trigger("remote_agent_group_conversation", "AFTER UPDATE OF updated_at, title ON conversations",
                 cat({kMirror, " AND (OLD.updated_at IS NOT NEW.updated_at OR OLD.title IS NOT NEW.title)"}),
                 snapshots_of("id", ancestors_of("NEW.id")));
  // Starts at the parent and so marks what is above it; the parent itself is covered by
  // `remote_agent_links_INSERT`.
  out +=
      trigger("remote_agent_group_INSERT", "AFTER INSERT ON agent_links",
              cat({kMirror, " AND NEW.kind='conversation'"}), snapshots_of("id", ancestors_of("NEW.parent_session")));
  out +=
      trigger("remote_agent_group_UPDATE", "AFTER UPDATE ON agent_links",
              cat({kMirror, " AND NEW.kind='conversation'"}), snapshots_of("id", ancestors_of("NEW.parent_session")));
  // The removed link can no longer be followed, but the search starts at its parent end and does
  // not need it.
  out +=
      trigger("remote_agent_group_DELETE", "AFTER DELETE ON agent_links",
              cat({kMirror, " AND OLD.kind='conversation'"}), snapshots_of("id", ancestors_of("OLD.parent_session")));
  return out;
}

}  // namespace

const std::string& remote_triggers() {
  static const std::string text = build_remote_triggers();
  return text;
}

const std::string& submission_trigger() {
  // Writing `event_sequence` or `request` does not fire this, as neither is a listed column. So
  // `publish_change` adds no second row after a change of status.
  static const std::string text = trigger(
      "submission_remote_update", "AFTER UPDATE OF status, run_id, error ON conversation_submissions", kInitialised,
      cat({"INSERT INTO remote_outbox(id, conversation_id, message_id, kind, created_at) VALUES(", kRandomId,
           ", NEW.conversation_id, NEW.message_id, 'snapshot', ", kNow, ")"}));
  return text;
}

const std::string& helper_trigger() {
  // RAISE(IGNORE) drops the outbox row without an error, so the write that led to it still
  // succeeds.
  static const std::string text = trigger(
      "remote_outbox_agent_helper", "BEFORE INSERT ON remote_outbox",
      "EXISTS(SELECT 1 FROM agent_links WHERE child_session=NEW.conversation_id AND kind='helper')",
      "SELECT RAISE(IGNORE)");
  return text;
}

const std::string& agent_card_triggers() {
  static const std::string text = build_agent_card_triggers();
  return text;
}

const std::string& agent_conversation_triggers() {
  static const std::string text = build_agent_conversation_triggers();
  return text;
}

const std::string& agent_group_triggers() {
  static const std::string text = build_agent_group_triggers();
  return text;
}

}  // namespace kovra::runtime::store::migrations::ddl
