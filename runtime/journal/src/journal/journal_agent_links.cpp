// Child agents as the journal reads them back: the link between a child conversation and the one
// that started it, the agents a conversation started, and the reports waiting for a parent; and
// the stop of one agent with the helpers below it.

#include <algorithm>

#include "journal_rows.hpp"
#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/helper_release.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::journal {
namespace {

using agent_types::agents::AgentReport;

inline constexpr std::string_view kLinkColumns =
    "SELECT child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,scope,report,"
    "write_scope,fork,agent FROM agent_links ";

template <class E>
Result<E> enum_of(std::string_view text, std::string_view what) {
  const auto names = enum_names(E{});
  const auto it = std::find(names.begin(), names.end(), text);
  if (it == names.end()) return Error("invalid_agent_link", "Unknown " + std::string(what) + ": " + std::string(text));
  return static_cast<E>(it - names.begin());
}

Result<std::optional<std::vector<std::string>>> write_scope_of(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::vector<std::string>>();
  KOVRA_TRY(auto value, json::parse(*text));
  if (!value.is_array()) return Error("invalid_agent_link", "Agent write scope is not a list");
  std::vector<std::string> paths;
  for (const auto& path : value.as_array()) {
    if (!path.is_string()) return Error("invalid_agent_link", "Agent write scope is not a list of paths");
    paths.emplace_back(path.as_string());
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
}

Result<ports::AgentLink> link_of_row(const sqlite::Statement& stmt) {
  ports::AgentLink link;
  link.child_session = stmt.column_text(0);
  link.parent_session = stmt.column_text(1);
  link.parent_run = stmt.column_text(2);
  link.parent_invocation = stmt.column_text(3);
  link.name = stmt.column_text(4);
  KOVRA_TRY(link.kind, enum_of<agent_types::agents::AgentKind>(stmt.column_text(5), "agent kind"));
  link.depth = static_cast<std::uint32_t>(stmt.column_int64(6));
  KOVRA_TRY(link.state, enum_of<ports::AgentState>(stmt.column_text(7), "agent state"));
  KOVRA_TRY(link.scope, json::parse(stmt.column_text(8)));
  link.report = stmt.column_int64(9) != 0;
  KOVRA_TRY(link.write_scope, write_scope_of(store::detail::optional_text(stmt, 10)));
  link.fork = stmt.column_int64(11) != 0;
  link.agent = store::detail::optional_text(stmt, 12);
  return link;
}

Result<std::vector<ports::AgentLink>> links_where(sqlite::Database& db, std::string_view where, std::string_view key) {
  KOVRA_TRY(auto stmt, store::detail::bound(db, std::string(kLinkColumns) + std::string(where), key));
  std::vector<ports::AgentLink> links;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return links;
    KOVRA_TRY(auto link, link_of_row(stmt));
    links.push_back(std::move(link));
  }
}

Result<std::optional<ports::AgentLink>> one_link(sqlite::Database& db, std::string_view where, std::string_view key) {
  KOVRA_TRY(auto links, links_where(db, where, key));
  if (links.empty()) return std::optional<ports::AgentLink>();
  return std::optional<ports::AgentLink>(std::move(links.front()));
}

// The model and effort of the child's latest run, and the newest report one of its runs produced.
Result<ports::ChildAgent> child_of(sqlite::Database& db, ports::AgentLink link) {
  ports::ChildAgent child;
  KOVRA_TRY(auto run, store::detail::bound(db,
                                           "SELECT r.model, c.payload FROM runs r LEFT JOIN run_configurations c ON "
                                           "c.run_id=r.id WHERE r.conversation_id=?1 ORDER BY r.rowid DESC LIMIT 1",
                                           std::string_view(link.child_session)));
  KOVRA_TRY(const bool has_run, run.step());
  if (has_run) {
    child.model = run.column_text(0);
    if (const auto configuration = store::detail::optional_text(run, 1)) {
      KOVRA_TRY(auto payload, json::parse(*configuration));
      const auto* settings = payload.is_object() ? payload.as_object().if_contains("settings") : nullptr;
      if (settings) {
        KOVRA_TRY(auto read, agent_types::settings::Settings::from_value(*settings));
        child.effort = read.reasoning_effort;
      }
    }
  }
  KOVRA_TRY(auto report, store::detail::bound(db,
                                              "SELECT payload FROM agent_reports WHERE child_run IN (SELECT id FROM "
                                              "runs WHERE conversation_id=?1) ORDER BY rowid DESC LIMIT 1",
                                              std::string_view(link.child_session)));
  KOVRA_TRY(const bool has_report, report.step());
  if (has_report) {
    KOVRA_TRY(auto read, AgentReport::from_json(report.column_text(0)));
    child.last_report = ports::LastReport{std::move(read.status), std::move(read.error)};
  }
  child.link = std::move(link);
  return child;
}

}  // namespace

Task<Result<std::vector<std::string>>> RuntimeJournal::release_helpers(std::string child_session) {
  return job(JobKind::transaction,
             [child = std::move(child_session)](store::Store::Locked& store, store::EventFeed& feed) {
               return store::stop_agent(store, feed, child);
             });
}

Task<Result<std::vector<ports::ChildAgent>>> RuntimeJournal::child_links(std::string parent_session) {
  return job(JobKind::plain, [parent = std::move(parent_session)](store::Store::Locked& store, store::EventFeed&)
                                 -> Result<std::vector<ports::ChildAgent>> {
    auto& db = store.connection();
    KOVRA_TRY(auto links, links_where(db, "WHERE parent_session=?1 ORDER BY created_at, rowid", parent));
    std::vector<ports::ChildAgent> children;
    for (auto& link : links) {
      KOVRA_TRY(auto child, child_of(db, std::move(link)));
      children.push_back(std::move(child));
    }
    return children;
  });
}

Task<Result<std::optional<ports::AgentLink>>> RuntimeJournal::link_of_invocation(std::string invocation_id) {
  return job(JobKind::plain, [id = std::move(invocation_id)](store::Store::Locked& store, store::EventFeed&) {
    return one_link(store.connection(), "WHERE parent_invocation=?1", id);
  });
}

Task<Result<std::optional<ports::AgentLink>>> RuntimeJournal::link_of_child(std::string session_id) {
  return job(JobKind::plain, [id = std::move(session_id)](store::Store::Locked& store, store::EventFeed&) {
    return one_link(store.connection(), "WHERE child_session=?1", id);
  });
}

Task<Result<std::optional<std::string>>> RuntimeJournal::parent_awaiting(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&)
                                 -> Result<std::optional<std::string>> {
    KOVRA_TRY(auto stmt, store::detail::bound(
                             store.connection(),
                             "SELECT parent_session FROM agent_reports WHERE delivery='pending' AND "
                             "((child_run=?1 AND source='run') OR (released_by=?1 AND (SELECT status FROM runs WHERE "
                             "id=?1) IN ('failed','interrupted'))) ORDER BY rowid LIMIT 1",
                             std::string_view(run_id)));
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(std::string(stmt.column_text(0)));
  });
}

Task<Result<std::vector<AgentReport>>> RuntimeJournal::pending_reports(std::string parent_session) {
  return job(JobKind::plain, [parent = std::move(parent_session)](store::Store::Locked& store, store::EventFeed&)
                                 -> Result<std::vector<AgentReport>> {
    KOVRA_TRY(auto stmt, store::detail::bound(store.connection(),
                                              "SELECT payload FROM agent_reports WHERE parent_session=?1 AND "
                                              "delivery='pending' ORDER BY rowid",
                                              std::string_view(parent)));
    KOVRA_TRY(auto payloads, stmt.texts());
    std::vector<AgentReport> reports;
    for (const auto& payload : payloads) {
      KOVRA_TRY(auto report, AgentReport::from_json(payload));
      reports.push_back(std::move(report));
    }
    return reports;
  });
}

}  // namespace kovra::runtime::journal
