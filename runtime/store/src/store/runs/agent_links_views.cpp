// What the person and the engine see of a conversation's agents: a card for every agent it
// started, the link to the conversation that started it, the reports sent to it, and the usage and
// newest report of each child for the engine's agent tools. Only reads, on the caller's locked
// connection. A stored run or report that no longer reads ends the view with its error: half a
// list of agents shown as the whole list would hide work the person handed out.

#include <algorithm>
#include <array>
#include <chrono>

#include "kovra/agent_types/activity.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/agent_types/agents_view.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::agent_links {
namespace {

using agent_core::ports::AgentState;
using agent_types::agents::AgentKind;

// A card's task line is longer than a title: it says what the child was asked.
constexpr std::size_t kTaskChars = 240;
// The statuses a report card can show; any other report (a cancelled run's) is no card.
constexpr std::array<std::string_view, 4> kShownStatuses = {"completed", "failed", "interrupted", "notice"};

std::string_view kind_text(AgentKind kind) { return enum_names(kind)[static_cast<std::size_t>(kind)]; }

json::Value title_or_null(const std::optional<std::string>& title) {
  if (!title || title->empty()) return nullptr;
  return json::Value(*title);
}

Result<std::optional<std::string>> optional_row_text(sqlite::Database& db, std::string_view sql,
                                                     std::string_view key) {
  KOVRA_TRY(auto stmt, detail::bound(db, sql, key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return detail::optional_text(stmt, 0);
}

Result<std::optional<std::string>> conversation_title(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT title FROM conversations WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(detail::optional_text(stmt, 0).value_or(""));
}

// The newest activity of a running child's run; thinking when it recorded none that reads. Looked
// up within the child's conversation, which the activities are indexed by: a parent's cards would
// otherwise scan every activity once per child.
Result<json::Value> step_of(sqlite::Database& db, std::string_view child, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT activity FROM activities WHERE conversation_id=?1 AND run_id=?2 "
                                     "ORDER BY rowid DESC LIMIT 1",
                                     child, run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (row && !stmt.column_is_null(0)) {
    if (auto activity = agent_types::activity::Activity::from_json(stmt.column_text(0))) return activity->to_value();
  }
  return agent_types::activity::Activity::thinking().to_value();
}

Result<json::Value> agent_card(sqlite::Database& db, const StoredLink& stored) {
  const auto& link = stored.link;
  const std::string_view child = link.child_session;
  KOVRA_TRY(const auto first_text,
            optional_row_text(db,
                              "SELECT json_extract(payload,'$.parts[0].text') FROM transcript WHERE "
                              "conversation_id=?1 ORDER BY sequence LIMIT 1",
                              child));
  // A child whose run cannot be found shows as one without a run; one that cannot be loaded fails.
  auto latest = latest_run_id(db, child);
  const std::optional<std::string> run = latest ? *latest : std::nullopt;
  json::Value model = nullptr;
  json::Value effort = nullptr;
  json::Value step = nullptr;
  if (run) {
    KOVRA_TRY(const auto settings, run_settings(db, *run));
    model = json::Value(settings.model);
    if (settings.reasoning_effort) effort = json::Value(agent_types::settings::name(*settings.reasoning_effort));
    if (link.state == AgentState::running) {
      KOVRA_TRY(step, step_of(db, child, *run));
    }
  }
  KOVRA_TRY(auto approval, execution_approval(db, child));
  json::Value title = nullptr;
  if (link.kind == AgentKind::conversation) {
    KOVRA_TRY(const auto found, conversation_title(db, child));
    title = title_or_null(found);
  }
  json::Object card;
  card["session_id"] = child;
  card["conversation_id"] = child;
  card["name"] = link.name;
  card["title"] = std::move(title);
  card["kind"] = kind_text(link.kind);
  card["state"] = agent_core::ports::as_str(link.state);
  card["report"] = link.report;
  card["task"] = first_text ? agent_types::agents_view::first_line(agent_types::agents::parent_words(*first_text),
                                                                    kTaskChars)
                            : std::string();
  card["model"] = std::move(model);
  card["effort"] = std::move(effort);
  card["step"] = std::move(step);
  card["approval"] = std::move(approval);
  card["created_at"] = link_time(stored.created_at);
  return json::Value(std::move(card));
}

bool shown_status(std::string_view status) {
  return std::find(kShownStatuses.begin(), kShownStatuses.end(), status) != kShownStatuses.end();
}

Result<json::Array> report_cards(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT payload,COALESCE(created_at,''),read_sequence IS NOT NULL FROM "
                                     "agent_reports WHERE parent_session=?1 AND delivery NOT IN ('silent','withdrawn') "
                                     "ORDER BY rowid",
                                     conversation_id));
  json::Array cards;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return cards;
    KOVRA_TRY(auto report, AgentReport::from_json(stmt.column_text(0)));
    if (!shown_status(report.status)) continue;
    json::Object card;
    card["id"] = report.id;
    card["session_id"] = report.child_session;
    card["conversation_id"] = report.child_session;
    card["name"] = report.name;
    card["kind"] = kind_text(report.kind);
    card["status"] = report.status;
    card["error"] = report.error ? json::Value(*report.error) : json::Value(nullptr);
    card["text"] = report.text;
    card["created_at"] = stmt.column_text(1);
    card["read"] = stmt.column_int64(2) != 0;
    cards.push_back(std::move(card));
  }
}

Result<agent_core::ports::AgentUsage> usage_of(sqlite::Database& db, std::string_view child) {
  // The model port records each response's usage in the event's `usage` member, provider counts
  // under `usage` again; a provider that gave no count leaves null, which the sums skip.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT COUNT(*),"
                                     "COALESCE(SUM(json_extract(payload,'$.usage.usage.prompt_tokens')),0),"
                                     "COALESCE(SUM(json_extract(payload,'$.usage.usage.completion_tokens')),0),"
                                     "COALESCE(SUM(json_extract(payload,'$.usage.usage.prompt_tokens_details."
                                     "cached_tokens')),0),"
                                     "COALESCE(SUM(json_extract(payload,'$.usage.usage.prompt_tokens_details."
                                     "cache_creation_tokens')),0) "
                                     "FROM runtime_events WHERE conversation_id=?1 AND kind='model.completed'",
                                     child));
  KOVRA_TRY(const bool row, stmt.step());
  (void)row;  // an aggregate always answers one row
  std::array<std::uint64_t, 5> sums{};
  for (int column = 0; column < 5; ++column) {
    const std::int64_t sum = stmt.column_int64(column);
    if (sum < 0) return Error::coded("invalid_usage", "Agent usage is negative");
    sums[static_cast<std::size_t>(column)] = static_cast<std::uint64_t>(sum);
  }
  return agent_core::ports::AgentUsage{sums[0], sums[1], sums[2], sums[3], sums[4]};
}

Result<std::optional<agent_core::ports::LastReport>> last_run_report(sqlite::Database& db, std::string_view child) {
  KOVRA_TRY(const auto payload,
            optional_row_text(db,
                              "SELECT a.payload FROM agent_reports a JOIN runs r ON r.id=a.child_run WHERE "
                              "r.conversation_id=?1 AND a.source='run' ORDER BY a.rowid DESC LIMIT 1",
                              child));
  if (!payload) return std::optional<agent_core::ports::LastReport>();
  KOVRA_TRY(auto report, AgentReport::from_json(*payload));
  return std::optional<agent_core::ports::LastReport>(
      agent_core::ports::LastReport{std::move(report.status), std::move(report.error)});
}

}  // namespace

std::string link_time(std::int64_t created_at_ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(created_at_ms)};
  const year_month_day date{floor<days>(time)};
  if (!date.ok() || date.year() < year(0) || date.year() > year(9999)) return {};
  return time_text::utc_offset_text(time);
}

Result<SnapshotAgents> agent_cards(sqlite::Database& db, std::string_view conversation_id) {
  SnapshotAgents out;
  KOVRA_TRY(const auto links, children_of(db, conversation_id));
  for (const auto& link : links) {
    KOVRA_TRY(auto card, agent_card(db, link));
    out.agents.push_back(std::move(card));
  }
  KOVRA_TRY(out.agent_parent, parent_link(db, conversation_id));
  KOVRA_TRY(out.agent_reports, report_cards(db, conversation_id));
  return out;
}

Result<json::Value> parent_link(sqlite::Database& db, std::string_view child_session) {
  KOVRA_TRY(const auto found, find_link(db, child_session));
  if (!found) return json::Value(nullptr);
  const auto& link = found->link;
  KOVRA_TRY(const auto title, conversation_title(db, link.parent_session));
  // A parent deleted since leaves no one to show: the child stands on its own.
  if (!title) return json::Value(nullptr);
  json::Object out;
  out["session_id"] = link.parent_session;
  out["conversation_id"] = link.parent_session;
  out["title"] = title_or_null(title);
  out["name"] = link.name;
  out["kind"] = kind_text(link.kind);
  out["report"] = link.report;
  return json::Value(std::move(out));
}

Result<agent_core::ports::ChildAgent> child_link_stats(sqlite::Database& db, StoredLink stored) {
  agent_core::ports::ChildAgent child;
  const std::string session = stored.link.child_session;
  KOVRA_TRY(const auto run, latest_run_id(db, session));
  // Every link is made with its child's first run: a link without one is damage, not a state.
  if (!run) return Error::coded("not_found", "Query returned no rows");
  KOVRA_TRY(const auto settings, run_settings(db, *run));
  child.model = settings.model;
  child.effort = settings.reasoning_effort;
  KOVRA_TRY(child.usage, usage_of(db, session));
  KOVRA_TRY(child.last_report, last_run_report(db, session));
  child.link = std::move(stored.link);
  return child;
}

Result<std::vector<agent_core::ports::ChildAgent>> child_links(sqlite::Database& db, std::string_view parent_session) {
  KOVRA_TRY(auto links, children_of(db, parent_session));
  std::vector<agent_core::ports::ChildAgent> children;
  for (auto& link : links) {
    KOVRA_TRY(auto child, child_link_stats(db, std::move(link)));
    children.push_back(std::move(child));
  }
  return children;
}

}  // namespace kovra::runtime::store::agent_links
