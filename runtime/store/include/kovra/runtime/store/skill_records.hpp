#pragma once
// The runtime's own rows about skills, beside the registry the skills library keeps: where an
// installed skill came from, which projects' skills the person trusts, the git installs in flight,
// and the few registry changes the runtime makes itself (the built-in skill's upkeep).
//
// Every operation runs on the caller's locked connection.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::skill_records {

struct RevisionTexts {
  std::string bundle;
  std::string descriptor;
};
// The stored texts of the registry revision with that hash; none without one.
Result<std::optional<RevisionTexts>> revision_texts(sqlite::Database& db, std::string_view scope, std::string_view id,
                                                    std::string_view hash);
// Removes the skill from the registry of the scope.
Result<void> drop_from_registry(sqlite::Database& db, std::string_view scope, std::string_view id);
// Enables the skill in the registry of the scope; whether exactly one row was.
Result<bool> enable_in_registry(sqlite::Database& db, std::string_view scope, std::string_view id);

struct Origin {
  std::string kind;  // "local" or "git"
  std::string locator;
  std::optional<std::string> reference;
};
// Records that the skill was installed from a local folder; a later install replaces the locator.
Result<void> record_local_origin(sqlite::Database& db, std::string_view id, std::string_view locator);
// Records that the skill was installed from a git repository at a reference.
Result<void> record_git_origin(sqlite::Database& db, std::string_view id, std::string_view url,
                               std::string_view reference);
Result<std::optional<Origin>> origin(sqlite::Database& db, std::string_view id);

// The identity of the project folder whose skills the person trusts; none while untrusted.
Result<std::optional<std::string>> project_trust(sqlite::Database& db, std::string_view project);
Result<void> trust_project(sqlite::Database& db, std::string_view project, std::string_view identity);
Result<void> distrust_project(sqlite::Database& db, std::string_view project);

struct Install {
  std::string status;
  std::optional<std::string> payload;
};
// A git install begins as `fetching` with no payload.
Result<void> begin_install(sqlite::Database& db, std::string_view id);
Result<void> settle_install(sqlite::Database& db, std::string_view id, std::string_view status,
                            std::string_view payload);
Result<std::optional<Install>> install(sqlite::Database& db, std::string_view id);
// The payload of an install that is `ready`; none for any other.
Result<std::optional<std::string>> ready_install_payload(sqlite::Database& db, std::string_view id);

// The name map text of the installed Studio; none when no install has that id or it has no name.
Result<std::optional<std::string>> studio_name(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::store::skill_records
