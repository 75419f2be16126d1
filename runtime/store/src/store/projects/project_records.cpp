// The rows behind the person's projects and their idempotent requests.

#include "kovra/runtime/store/project_records.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// SQLite names the constraint in its message; only the root's uniqueness means the folder belongs
// to another project.
bool project_root_taken(const Error& failure) {
  // Keeps projects and the requests made about them, both as JSON payloads beside a few columns
  // used for lookup. save_project copies id, root and a lowercased name out of the payload, and
  // the lookups and the paged list rely on those copies. Requests carry a fingerprint that is
  // fixed by the first insert, with later calls changing their state and payload.
  return failure.message.find("UNIQUE constraint failed: projects.root") != std::string::npos;
}

// A missing or non-string member gives an empty view. The view points into the project, which must
// outlive it.
std::string_view project_text(const json::Value& project, std::string_view key) {
  if (!project.is_object()) return {};
  const auto* member = project.as_object().if_contains(key);
  return member != nullptr && member->is_string() ? std::string_view(member->get_string()) : std::string_view();
}

Result<json::Value> parsed_project_row(const sqlite::Statement& stmt) { return json::parse(stmt.column_text(0)); }

}  // namespace

Result<void> save_project(Store::Locked& store, const json::Value& project) {
  const std::string search_name = unicode::to_lower(project_text(project, "name"));
  auto saved = detail::exec(store.connection(),
                            "INSERT INTO projects(id,root,payload,search_name) VALUES(?1,?2,?3,?4) "
                            "ON CONFLICT(id) DO UPDATE SET root=excluded.root,payload=excluded.payload,"
                            "search_name=excluded.search_name",
                            project_text(project, "id"), project_text(project, "root"), json::to_string(project),
                            search_name);
  if (!saved && project_root_taken(saved.error())) return rpc::service_error("project_folder_taken");
  return saved;
}

Result<std::optional<json::Value>> project_by_root(Store::Locked& store, std::string_view root) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(), "SELECT payload FROM projects WHERE root=?1", root));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<json::Value>();
  KOVRA_TRY(auto project, parsed_project_row(stmt));
  return std::optional<json::Value>(std::move(project));
}

// The payload is returned as stored text and is not parsed here, so an unreadable one does not
// fail the lookup.
Result<std::optional<ProjectRequestRow>> project_request(Store::Locked& store, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT fingerprint,state,payload FROM project_requests WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<ProjectRequestRow>();
  return std::optional<ProjectRequestRow>(ProjectRequestRow{std::string(stmt.column_text(0)),
                                                            std::string(stmt.column_text(1)),
                                                            std::string(stmt.column_text(2))});
}

// On a repeated id the stored fingerprint is kept, even if a different one is passed in.
Result<void> put_project_request(Store::Locked& store, std::string_view id, std::string_view fingerprint,
                                 std::string_view state, std::string_view payload) {
  return detail::exec(store.connection(),
                      "INSERT INTO project_requests VALUES(?1,?2,?3,?4) "
                      "ON CONFLICT(id) DO UPDATE SET state=excluded.state,payload=excluded.payload",
                      id, fingerprint, state, payload);
}

// An unknown id updates nothing and still succeeds. put_project_request is the call that creates
// the row.
Result<void> set_project_request(Store::Locked& store, std::string_view id, std::string_view state,
                                 std::string_view payload) {
  return detail::exec(store.connection(), "UPDATE project_requests SET state=?2,payload=?3 WHERE id=?1", id, state,
                      payload);
}

// The row changes only if the fingerprint matches the stored one. A mismatch is not reported as an
// error: the update touches no row and the call succeeds.
Result<void> complete_project_request(Store::Locked& store, std::string_view id, std::string_view fingerprint,
                                      std::string_view payload) {
  return detail::exec(store.connection(),
                      "UPDATE project_requests SET state='completed',payload=?2 WHERE id=?1 AND fingerprint=?3", id,
                      payload, fingerprint);
}

Result<std::vector<json::Value>> list_projects(Store::Locked& store, bool archived, std::string_view search,
                                               std::string_view after_time, std::string_view after_id) {
  // Pages run from the latest opened project down, with id breaking ties. After time t5 and id b,
  // the rows (t5, a) and (t4, z) follow, while (t5, c) does not. An empty after_time starts at the
  // top, and an empty search matches every name. instr is case sensitive and search_name is
  // lowercase, so search must arrive in lowercase.
  KOVRA_TRY(auto stmt,
            detail::bound(store.connection(),
                          "SELECT payload FROM projects WHERE json_extract(payload,'$.archived')=?1 "
                          "AND instr(search_name,?2)>0 AND (?3='' OR "
                          "(json_extract(payload,'$.last_opened_at'),id)<(?3,?4)) "
                          "ORDER BY json_extract(payload,'$.last_opened_at') DESC,id DESC LIMIT 31",
                          archived, search, after_time, after_id));
  std::vector<json::Value> rows;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // One stored project that does not parse fails the whole list.
    KOVRA_TRY(auto project, parsed_project_row(stmt));
    rows.push_back(std::move(project));
  }
  return rows;
}

Result<std::int64_t> live_run_count(Store::Locked& store, std::string_view project_id) {
  // A run counts if its status is busy or if it still has a running process. EXISTS keeps a run
  // with three running processes at a count of 1, where a join would give 3. kBusyRunStatuses is
  // pasted in as SQL text and so must be a complete IN list.
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT count(*) FROM runs r JOIN conversations c ON c.id=r.conversation_id "
                                     "WHERE c.project_id=?1 AND (r.status IN " +
                                         std::string(kBusyRunStatuses) +
                                         " OR EXISTS(SELECT 1 FROM process_records p "
                                     "WHERE p.run_id=r.id AND p.status='running'))",
                                     project_id));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

}  // namespace kovra::runtime::store
