/*
 * Plain value records for the params of project, skill, connection and GitHub account methods.
 * They hold no logic beyond memberwise equality; the tables in project_params_codecs.hpp decide
 * which JSON keys fill them and which may be missing. An optional member keeps "not given" apart
 * from a given value. Initialisers such as `false` or 0 only serve records built in code, because
 * the codecs require those keys. A member added here needs a row in its codec as well.
 */
#pragma once
// The params records of projects, skills, MCP connections and the GitHub account.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

struct ProjectListParams {
  std::optional<std::string> search;
  // Three states: unset, true and false. A plain bool could not tell an absent filter from an
  // explicit false.
  std::optional<bool> archived;
  std::optional<std::string> cursor;

  bool operator==(const ProjectListParams&) const = default;
};

struct ProjectGetParams {
  std::string id;

  bool operator==(const ProjectGetParams&) const = default;
};

// Names a parent and a name separately, where `ProjectOpenParams` takes a single path.
struct ProjectCreateParams {
  std::string client_request_id;
  std::string name;
  std::string parent;

  bool operator==(const ProjectCreateParams&) const = default;
};

struct ProjectOpenParams {
  std::string client_request_id;
  std::string path;

  bool operator==(const ProjectOpenParams&) const = default;
};

// Null or absent `name` and `instructions` leave them unchanged.
struct ProjectUpdateParams {
  std::string id;
  // The revision the caller believes is current. It is unsigned, so there is no negative value to
  // stand for "unknown".
  std::uint64_t expected_revision = 0;
  std::string client_request_id;
  std::optional<std::string> name;
  std::optional<std::string> instructions;

  bool operator==(const ProjectUpdateParams&) const = default;
};

struct ProjectArchiveParams {
  std::string id;
  std::uint64_t expected_revision = 0;
  std::string client_request_id;
  // The wanted state, not a toggle: the same record archives with true and restores with false,
  // and repeating it asks for the same state.
  bool archived = false;

  bool operator==(const ProjectArchiveParams&) const = default;
};

struct ProjectRelocateParams {
  std::string id;
  std::uint64_t expected_revision = 0;
  std::string client_request_id;
  std::string path;

  bool operator==(const ProjectRelocateParams&) const = default;
};

// Nested in `SkillListParams`. Either id, both or neither may be set; the type itself does not
// make them exclusive.
struct SkillContext {
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;

  bool operator==(const SkillContext&) const = default;
};

struct SkillListParams {
  std::optional<std::string> cursor;
  std::optional<std::string> query;
  std::optional<SkillContext> context;

  bool operator==(const SkillListParams&) const = default;
};

struct SkillIdParams {
  std::string skill_id;

  bool operator==(const SkillIdParams&) const = default;
};

struct SkillImportParams {
  std::string path;

  bool operator==(const SkillImportParams&) const = default;
};

struct SkillEnableParams {
  std::string skill_id;
  bool enabled = false;

  bool operator==(const SkillEnableParams&) const = default;
};

// Keyed by project, not by skill, unlike `SkillEnableParams`.
struct SkillTrustParams {
  std::string project_id;
  bool trusted = false;

  bool operator==(const SkillTrustParams&) const = default;
};

struct SkillTrustStatusParams {
  std::string project_id;

  bool operator==(const SkillTrustStatusParams&) const = default;
};

struct SkillGitInspectParams {
  std::string url;
  std::optional<std::string> reference;

  bool operator==(const SkillGitInspectParams&) const = default;
};

struct SkillGitInstallParams {
  std::string operation_id;
  // May be empty as far as this type is concerned.
  std::vector<std::string> skill_ids;

  bool operator==(const SkillGitInstallParams&) const = default;
};

struct SkillOperationParams {
  std::string operation_id;

  bool operator==(const SkillOperationParams&) const = default;
};

struct ConnectionParams {
  std::string connection_id;

  bool operator==(const ConnectionParams&) const = default;
};

struct ConnectionEnableParams {
  std::string connection_id;
  bool enabled = false;

  bool operator==(const ConnectionEnableParams&) const = default;
};

// The connection configuration and its secrets are kept as values: the MCP services read them.
struct McpSaveParams {
  json::Value config;
  // An unset value means no secrets were sent, which differs from secrets sent as an empty object.
  std::optional<json::Value> secrets;

  bool operator==(const McpSaveParams&) const = default;
};

struct McpChooseParams {
  // The order and any duplicates are kept as sent, and both count in the equality below.
  std::vector<std::string> connection_ids;

  bool operator==(const McpChooseParams&) const = default;
};

struct GithubAccountSet {
  std::string token;

  bool operator==(const GithubAccountSet&) const = default;
};

struct GithubAccountMachine {
  bool enabled = false;

  bool operator==(const GithubAccountMachine&) const = default;
};

}  // namespace kovra::runtime::protocol
