#pragma once
// The skill registry in the state database: the skill tables, the installed revision of each
// skill of a scope, and every revision ever installed or cached (runs bound to an older revision
// keep reading it). Every call works on the caller's connection, which the caller holds locked for
// the whole call; nothing here locks or waits.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_skills::sqlite {

using Connection = kovra::sqlite::Database;

inline constexpr std::string_view kScopeMissing = "skill_scope_missing";
inline constexpr std::string_view kUnavailable = "skill_unavailable";

// One installed skill of a scope with the revision key its registry row names.
struct RegistryRow {
  SkillDescriptor descriptor;
  bool enabled = true;
  std::string hash;
};

struct InstalledDescriptor {
  SkillDescriptor descriptor;
  bool enabled = true;
};

struct InstalledRevision {
  SkillRevision revision;
  bool enabled = true;
};

// Creates the eight skill tables and the registry index when missing, as one batch.
Result<void> initialize(Connection& db);

// Checks the revision, then makes it the scope's installed revision of its id in a transaction of
// its own (a savepoint when the caller has one open). The enabled flag of an installed id stays.
Result<void> install(Connection& db, std::string_view scope, const SkillRevision& revision);
// The same writes inside the transaction the caller opened on `db`; the caller commits or rolls
// back.
Result<void> install_in_transaction(Connection& db, std::string_view scope, const SkillRevision& revision);
// Stores the revision again (a resumed run carries it) without touching the registry; rows keyed
// by the bare content hash with the same descriptor text get the new bundle too.
Result<void> cache_revision(Connection& db, std::string_view scope, const SkillRevision& revision);

// "skill_unavailable" when the scope has no such skill.
Result<void> set_enabled(Connection& db, std::string_view scope, std::string_view id, bool enabled);
// Leaves revisions and the runs that hold the skill alone; removing an absent id succeeds.
Result<void> remove(Connection& db, std::string_view scope, std::string_view id);
// Withdraws every skill of `source` from the scope and from its runs; runs that held one active
// are refused further skill access.
Result<void> revoke_source(Connection& db, std::string_view scope, std::string_view source);

// The scope's installed skills in byte order of id; a registry row without its revision is not
// listed, a stored text that does not read fails the call.
Result<std::vector<RegistryRow>> registry_rows(Connection& db, std::string_view scope);
Result<std::vector<InstalledDescriptor>> installed_descriptors(Connection& db, std::string_view scope);
// The bundles read as revisions, not checked again.
Result<std::vector<InstalledRevision>> installed(Connection& db, std::string_view scope);

}  // namespace kovra::agent_skills::sqlite
