// The run scopes written at admission.

#include "kovra/runtime/store/remote_run_scopes.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::remote {

// Writes the one row that ties a command to the grant revision passed in; the revision is stored
// as given, without a comparison here.
Result<void> insert_run_scope(sqlite::Database& db, std::string_view command_id, std::int64_t grant_revision) {
  return detail::exec(db, "INSERT INTO remote_run_scopes(command_id,grant_revision) VALUES(?1,?2)", command_id,
                      grant_revision);
}

}  // namespace kovra::runtime::store::remote
