// Conversation pages: the tree list of top-level conversations (each row stands for its tree of
// child conversations and sorts by the newest of them) and the flat title search.

#include "kovra/runtime/store/conversation_page.hpp"

#include <set>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// A root is a conversation that is no helper and has no link to a parent that still exists, so a
// child whose parent row is gone is listed at the top. UNION drops pairs already found, which ends
// the recursion even if links form a cycle. A root last updated at 10:00 with a child updated at
// 12:00 sorts as 12:00, above a lone conversation of 11:00. The cursor compares time and then id,
// so rows with equal times are neither repeated nor skipped between pages.
constexpr std::string_view kTreeRows = R"sql(
WITH RECURSIVE tree(root, id) AS (
  SELECT c.id, c.id FROM conversations c
  WHERE NOT EXISTS (SELECT 1 FROM agent_links l WHERE l.child_session=c.id AND l.kind='helper')
    AND NOT EXISTS (SELECT 1 FROM agent_links l JOIN conversations p ON p.id=l.parent_session
                    WHERE l.child_session=c.id)
  UNION
  SELECT t.root, l.child_session FROM tree t JOIN agent_links l ON l.parent_session=t.id AND l.kind='conversation'
), newest(root, updated_at) AS (
  SELECT t.root, max(c.updated_at) FROM tree t JOIN conversations c ON c.id=t.id GROUP BY t.root
)
SELECT c.id, c.title, c.created_at, n.updated_at, c.project_id
FROM newest n JOIN conversations c ON c.id=n.root LEFT JOIN remote_conversation_state s ON s.id=c.id
WHERE (?5=0 OR c.project_id IS ?6) AND coalesce(s.archived,0)=?1
  AND (?7=0 OR n.updated_at<?3 OR (n.updated_at=?3 AND c.id<?4))
ORDER BY n.updated_at DESC, c.id DESC LIMIT ?8
)sql";

// Uses the same parameter numbers as kTreeRows, so one bind serves both; only this one reads ?2.
// Child conversations match too, and each row sorts by its own time, not its tree's. With `instr`,
// `%` and `_` in a query are plain characters, and SQLite's built-in `lower` folds ASCII letters
// only.
constexpr std::string_view kSearchRows = R"sql(
SELECT c.id, c.title, c.created_at, c.updated_at, c.project_id
FROM conversations c LEFT JOIN remote_conversation_state s ON s.id=c.id
WHERE NOT EXISTS (SELECT 1 FROM agent_links l WHERE l.child_session=c.id AND l.kind='helper')
  AND instr(lower(c.title), lower(?2))>0
  AND (?5=0 OR c.project_id IS ?6) AND coalesce(s.archived,0)=?1
  AND (?7=0 OR c.updated_at<?3 OR (c.updated_at=?3 AND c.id<?4))
ORDER BY c.updated_at DESC, c.id DESC LIMIT ?8
)sql";

// A status that parse_run_status does not know counts as not waiting.
bool is_waiting(std::string_view status) {
  const auto parsed = parse_run_status(status);
  return parsed && status_in(kWaitingRunStatusSet, *parsed);
}
bool is_busy(std::string_view status) {
  return status == "queued" || status == "running" || status == "waiting_runtime";
}

Result<std::optional<std::string>> newest_run_status(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT status FROM runs WHERE conversation_id=?1 ORDER BY rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// What needs the person comes first: the conversation's own waiting status, then a helper's, then
// its own busy status, then a busy helper. A running conversation with a waiting helper shows the
// helper's status; an idle one whose helper is queued shows "running", not "queued".
Result<std::string> row_status(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(const auto own, newest_run_status(db, conversation_id));
  const std::string status = own.value_or("idle");
  if (is_waiting(status)) return status;
  KOVRA_TRY(const auto helpers, helper_run_statuses(db, conversation_id));
  for (const auto& helper : helpers) {
    if (is_waiting(helper)) return helper;
  }
  if (is_busy(status)) return status;
  for (const auto& helper : helpers) {
    if (is_busy(helper)) return std::string("running");
  }
  return status;
}

Result<json::Array> nodes_under(sqlite::Database& db, std::string_view conversation_id, std::set<std::string>& seen);

// Looks at every run of the child, where row_status looks only at the newest; its helpers are
// still judged by their newest run each.
Result<bool> node_waiting(sqlite::Database& db, std::string_view child) {
  KOVRA_TRY(const bool own, detail::ask(db,
                                        "SELECT EXISTS(SELECT 1 FROM runs WHERE conversation_id=?1 AND status IN " +
                                            std::string(kWaitingRunStatuses) + ")",
                                        child));
  if (own) return true;
  KOVRA_TRY(const auto helpers, helper_run_statuses(db, child));
  for (const auto& helper : helpers) {
    if (is_waiting(helper)) return true;
  }
  return false;
}

Result<json::Array> nodes_under(sqlite::Database& db, std::string_view conversation_id, std::set<std::string>& seen) {
  struct Link {
    std::string child, title, name, state;
    std::int64_t created_at = 0;
    std::string updated_at;
    bool report = false;
  };
  // Links are copied out and the statement's block ends before the walk goes deeper, so no read
  // stays open at each level of the recursion.
  std::vector<Link> links;
  {
    // A child whose conversation row is gone is left out with everything below it.
    KOVRA_TRY(auto stmt, detail::bound(db,
                                       "SELECT l.child_session, c.title, l.name, l.state, l.created_at, c.updated_at, "
                                       "l.report FROM agent_links l JOIN conversations c ON c.id=l.child_session "
                                       "WHERE l.parent_session=?1 AND l.kind='conversation' ORDER BY l.rowid",
                                       conversation_id));
    for (;;) {
      KOVRA_TRY(const bool row, stmt.step());
      if (!row) break;
      links.push_back(Link{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                           std::string(stmt.column_text(2)), std::string(stmt.column_text(3)),
                           stmt.column_int64(4), std::string(stmt.column_text(5)),
                           stmt.column_int64(6) != 0});
    }
  }
  json::Array out;
  for (auto& link : links) {
    // Links form a tree by construction; a damaged table must not make the walk endless.
    if (!seen.insert(link.child).second) continue;
    json::Object node;
    node["session_id"] = link.child;
    node["conversation_id"] = link.child;
    node["title"] = link.title.empty() ? json::Value(nullptr) : json::Value(link.title);
    node["name"] = link.name;
    node["state"] = link.state;
    KOVRA_TRY(node["waiting"], node_waiting(db, link.child));
    node["report"] = link.report;
    node["created_at"] = agent_links::link_time(link.created_at);
    node["updated_at"] = link.updated_at;
    KOVRA_TRY(node["children"], nodes_under(db, link.child, seen));
    out.push_back(std::move(node));
  }
  return out;
}

// Whether the request carried the member `project_id`, null included.
bool project_given(const json::Value& params) {
  // Absent and null ask for different things: without the member the page covers all projects,
  // with null only conversations that have no project. In the positional form it is the fifth
  // element, so a shorter array did not give it.
  if (params.is_object()) return params.as_object().contains("project_id");
  return params.is_array() && params.as_array().size() >= 5;
}

}  // namespace

// Covers direct helpers only. One that has never run yields a NULL row, which is skipped, so the
// result may be shorter than the list of helpers.
Result<std::vector<std::string>> helper_run_statuses(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT (SELECT r.status FROM runs r WHERE r.conversation_id=l.child_session "
                                     "ORDER BY r.rowid DESC LIMIT 1) FROM agent_links l WHERE l.parent_session=?1 AND "
                                     "l.kind='helper'",
                                     conversation_id));
  std::vector<std::string> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    if (!stmt.column_is_null(0)) out.emplace_back(stmt.column_text(0));
  }
}

Result<json::Array> conversation_nodes(sqlite::Database& db, std::string_view conversation_id) {
  // The start goes in first, so a link leading back to it does not list it below itself. The whole
  // walk shares the set: a child linked from two parents appears only where it is reached first.
  std::set<std::string> seen{std::string(conversation_id)};
  return nodes_under(db, conversation_id, seen);
}

Result<json::Object> conversation_page(sqlite::Database& db, const json::Value& raw) {
  auto params = json::read_value<protocol::ConversationPageParams>(raw);
  if (!params) return Error::coded("params_invalid", "Thông tin gửi tới runtime chưa hợp lệ.");
  const std::uint32_t limit = params->limit.value_or(kDefaultPageSize);
  // An explicit zero is refused, not replaced by the default, so a page that has a next one always
  // keeps a row to build its cursor from.
  if (limit == 0 || limit > kMaxPageSize) return Error::coded("page_size_invalid", kPageSizeInvalid);
  const std::string query = params->q.value_or("");
  const auto cursor = params->before.value_or(std::pair<std::string, std::string>());
  const std::int64_t archived = params->archived.value_or(false) ? 1 : 0;
  const std::int64_t filter = project_given(raw) ? 1 : 0;
  // Only a cursor with both parts empty counts as none.
  const std::int64_t has_cursor = cursor.first.empty() && cursor.second.empty() ? 0 : 1;
  // The extra row tells whether another page follows. With a limit of 2, three rows back mean the
  // third is dropped and the cursor names the second; two rows back mean `next_cursor` is null.
  const std::int64_t rows = std::int64_t{limit} + 1;
  KOVRA_TRY(auto stmt, detail::bound(db, query.empty() ? kTreeRows : kSearchRows,
                                     archived, std::string_view(query), std::string_view(cursor.first),
                                     std::string_view(cursor.second), filter, params->project_id,
                                     has_cursor, rows));
  json::Array items;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    json::Object item;
    item["id"] = stmt.column_text(0);
    item["title"] = stmt.column_text(1);
    item["created_at"] = stmt.column_text(2);
    item["updated_at"] = stmt.column_text(3);
    item["project_id"] = stmt.column_is_null(4) ? json::Value(nullptr) : json::Value(stmt.column_text(4));
    items.push_back(std::move(item));
  }
  // Releases the page's statement before the queries for each row run on the same connection.
  stmt = sqlite::Statement();
  for (auto& value : items) {
    auto& item = value.as_object();
    const std::string id(item.at("id").as_string());
    KOVRA_TRY(auto status, row_status(db, id));
    item["status"] = std::move(status);
    // Rows of the tree list are roots, so their parent is null without a query. A search hit may
    // lie anywhere in a tree, so it names its parent and leaves its children empty.
    if (query.empty()) {
      KOVRA_TRY(item["agent_children"], conversation_nodes(db, id));
      item["agent_parent"] = nullptr;
    } else {
      item["agent_children"] = json::Array();
      KOVRA_TRY(item["agent_parent"], agent_links::parent_link(db, id));
    }
  }
  json::Object page;
  json::Value next = nullptr;
  if (items.size() > limit) {
    items.pop_back();
    // Read after the extra row is gone, so the cursor is the last row shown and the next page
    // starts strictly after it. In the tree list `updated_at` is the tree's newest time, the value
    // the query sorts and compares by.
    const auto& last = items.back().as_object();
    next = json::Array{last.at("updated_at"), last.at("id")};
  }
  page["items"] = std::move(items);
  page["next_cursor"] = std::move(next);
  return page;
}

// With only a limit given, this is the tree list of unarchived conversations across all projects.
// The cursor is dropped, so the caller gets at most kMaxPageSize rows.
Result<json::Value> first_page(sqlite::Database& db) {
  KOVRA_TRY(auto page, conversation_page(db, json::Object{{"limit", kMaxPageSize}}));
  auto* items = page.if_contains("items");
  if (items == nullptr) return json::Value(nullptr);
  return std::move(*items);
}

}  // namespace kovra::runtime::store
