// Reads of the person's projects and of the folders conversations work in.

#include "kovra/runtime/store/projects.hpp"

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

// Reads the JSON payload of a project by its id, or of the project a conversation belongs to, and
// keeps folder paths by conversation. `conversation_project` settles which project applies and
// leaves the read to `project_by_id`, so an id without a row ends in `project_not_found` on either
// route. A null value means that no project applies, which is not an error.
Result<json::Value> project_by_id(Store::Locked& store, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(), "SELECT payload FROM projects WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return rpc::service_error("project_not_found");
  return json::parse(stmt.column_text(0));
}

Result<json::Value> conversation_project(Store::Locked& store, const std::optional<std::string>& conversation_id,
                                         const std::optional<std::string>& project_id) {
  if (!conversation_id) {
    if (!project_id) return json::Value(nullptr);
    return project_by_id(store, *project_id);
  }
  auto stmt = detail::bound(store.connection(), "SELECT project_id FROM conversations WHERE id=?1",
                            std::string_view(*conversation_id));
  if (!stmt) return rpc::service_error("conversation_not_found");
  auto row = stmt->step();
  // A failed step and a missing row get the same answer here, unlike in `project_by_id`, which
  // passes the database's error on.
  if (!row || !*row) return rpc::service_error("conversation_not_found");
  const auto own = detail::optional_text(*stmt, 0);
  if (!project_id) {
    if (!own) return json::Value(nullptr);
    return project_by_id(store, *own);
  }
  // Naming a project for a conversation that has none is refused too, not only naming a different
  // one.
  if (!own || *own != *project_id) return Error::coded("run_start_refused", kOtherProject);
  return project_by_id(store, *project_id);
}

Result<std::optional<std::string>> conversation_folder(Store::Locked& store, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(store.connection(), "SELECT path FROM conversation_folders WHERE conversation_id=?1",
                          conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<void> remember_conversation_folder(Store::Locked& store, std::string_view conversation_id,
                                          std::string_view path) {
  // A row that clashes with a stored one is dropped and the call still succeeds, so the folder
  // recorded first stays.
  return detail::exec(store.connection(), "INSERT OR IGNORE INTO conversation_folders VALUES(?1,?2)", conversation_id,
                      path);
}

}  // namespace kovra::runtime::store
