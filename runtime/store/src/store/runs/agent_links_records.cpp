// Agent link rows read and written as records: the link reader every lookup shares, the link's
// JSON form that agent events carry, refusals, and the publication of agent events.

#include <algorithm>
#include <chrono>

#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::ports::AgentState;
using agent_types::agents::AgentKind;

// link_of_row reads these columns by position, 0 for child_session up to 13 for agent, so a column
// added or moved here must be matched there. The text ends after the table alias so that callers
// can append their own WHERE and ORDER BY using "l.".
inline constexpr std::string_view kLinkQuery =
    "SELECT l.child_session,l.parent_session,l.parent_run,l.parent_invocation,l.name,l.kind,l.depth,l.state,"
    "l.created_at,l.scope,l.report,l.write_scope,l.fork,l.agent FROM agent_links l";

// Text that is not one JSON value reads as null: a damaged scope must not hide the link.
json::Value lenient_json(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// Absent text, text that is not JSON, a value that is not an array and an array with one
// non-string element all give nullopt; no partial list is returned. For example ["src",3] gives
// nullopt, not "src" alone, while [] gives a present but empty list.
std::optional<std::vector<std::string>> lenient_paths(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& path : parsed->as_array()) {
    if (!path.is_string()) return std::nullopt;
    paths.emplace_back(path.as_string());
  }
  return paths;
}

// The position of the name in enum_names becomes the enum value, so the third name gives value 2.
// This holds only while the names are listed in value order, starting at 0 with no gaps. Unlike
// the lenient readers above, unknown text is an error.
template <class E>
Result<E> enum_of(std::string_view text, std::string_view unknown) {
  const auto names = enum_names(E{});
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return Error::coded("invalid_agent_link", unknown);
  return static_cast<E>(it - names.begin());
}

// An unknown kind or state fails the whole row, while a damaged scope or write_scope merely reads
// as null or absent.
Result<StoredLink> link_of_row(const sqlite::Statement& stmt) {
  StoredLink out;
  auto& link = out.link;
  link.child_session = stmt.column_text(0);
  link.parent_session = stmt.column_text(1);
  link.parent_run = stmt.column_text(2);
  link.parent_invocation = stmt.column_text(3);
  link.name = stmt.column_text(4);
  KOVRA_TRY(link.kind, enum_of<AgentKind>(stmt.column_text(5), "Unknown agent kind"));
  link.depth = static_cast<std::uint32_t>(stmt.column_int64(6));
  KOVRA_TRY(link.state, enum_of<AgentState>(stmt.column_text(7), "Unknown agent state"));
  out.created_at = stmt.column_int64(8);
  link.scope = lenient_json(stmt.column_text(9));
  link.report = stmt.column_int64(10) != 0;
  link.write_scope = lenient_paths(detail::optional_text(stmt, 11));
  link.fork = stmt.column_int64(12) != 0;
  link.agent = detail::optional_text(stmt, 13);
  return out;
}

// The where text is joined into the SQL, so it must be fixed text with ?1 as its one parameter;
// the key is bound, never joined. No match is an empty optional rather than an error, which leaves
// each caller to choose its own refusal.
Result<std::optional<StoredLink>> one_link(sqlite::Database& db, std::string_view where, std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(db, std::string(kLinkQuery) + std::string(where), key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StoredLink>();
  KOVRA_TRY(auto link, link_of_row(stmt));
  return std::optional<StoredLink>(std::move(link));
}

}  // namespace

Error agent_not_found() { return agent_core::engine::agent_refusal("agent_not_found", "No such agent."); }

// Parts of a millisecond are cut off, and a system clock set before 1970 gives 0 instead of a
// negative time.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Writes the form that lenient_paths reads back. An empty list becomes [], which stays distinct
// from having no write scope.
std::string write_scope_text(const std::vector<std::string>& paths) {
  json::Array array;
  for (const auto& path : paths) array.emplace_back(path);
  return json::to_string(json::Value(std::move(array)));
}

json::Value link_json(const StoredLink& stored) {
  const auto& link = stored.link;
  json::Object out;
  out["child_session"] = link.child_session;
  out["parent_session"] = link.parent_session;
  out["parent_run"] = link.parent_run;
  out["parent_invocation"] = link.parent_invocation;
  out["name"] = link.name;
  // The reverse of enum_of: the enum value is the index into the same list of names.
  out["kind"] = enum_names(link.kind)[static_cast<std::size_t>(link.kind)];
  out["depth"] = link.depth;
  out["state"] = agent_core::ports::as_str(link.state);
  out["created_at"] = stored.created_at;
  out["scope"] = link.scope;
  out["report"] = link.report;
  // The key is left out when the link has no write scope, so a reader of the event can tell that
  // from an empty list.
  if (link.write_scope) {
    json::Array paths;
    for (const auto& path : *link.write_scope) paths.emplace_back(path);
    out["write_scope"] = std::move(paths);
  }
  out["fork"] = link.fork;
  if (link.agent) out["agent"] = *link.agent;
  return out;
}

Result<std::optional<StoredLink>> find_link(sqlite::Database& db, std::string_view child_session) {
  return one_link(db, " WHERE l.child_session=?1", child_session);
}

// Rows come in rowid order. A single row that link_of_row refuses fails the whole call, and the
// links read so far are discarded.
Result<std::vector<StoredLink>> children_of(sqlite::Database& db, std::string_view parent_session) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, std::string(kLinkQuery) + " WHERE l.parent_session=?1 ORDER BY l.rowid", parent_session));
  std::vector<StoredLink> links;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return links;
    KOVRA_TRY(auto link, link_of_row(stmt));
    links.push_back(std::move(link));
  }
}

Result<std::optional<StoredLink>> find_link_of_invocation(sqlite::Database& db, std::string_view invocation_id) {
  return one_link(db, " WHERE l.parent_invocation=?1", invocation_id);
}

Result<void> emit_event(Store::Locked& store, EventFeed& feed, std::string_view run_id, std::string_view kind,
                        const json::Value& data) {
  // The caller names just a run; the event is published under the conversation that run belongs
  // to. A run without one fails here, before anything is published, and the error reaches the
  // caller through KOVRA_TRY.
  KOVRA_TRY(const auto conversation, run_conversation_of(store.connection(), run_id));
  if (!conversation) return Error::coded("run_not_found", "Run not found");
  KOVRA_TRY(auto record, feed.publish(store, kind, *conversation, run_id, data));
  (void)record;
  return ok();
}

}  // namespace kovra::runtime::store::agent_links
