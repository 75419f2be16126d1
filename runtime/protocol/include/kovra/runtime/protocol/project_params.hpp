/*
 * Plain value types hold the arguments for creating, opening, changing and listing projects.
 * Requests that change an existing project carry its id, an expected revision and a client request
 * id. The structs enforce nothing themselves; project_params_codecs.hpp states which members a
 * request must name.
 */
#pragma once
// The params records of the project methods.

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::runtime::protocol {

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

struct ProjectUpdateParams {
  std::string id;
  // The 0 only serves records built in code; a request read from JSON must give the revision.
  std::int64_t expected_revision = 0;
  std::string client_request_id;
  // Nullopt means that the request gave no name, which differs from a given empty text.
  std::optional<std::string> name;
  std::optional<std::string> instructions;

  bool operator==(const ProjectUpdateParams&) const = default;
};

struct ProjectArchiveParams {
  std::string id;
  std::int64_t expected_revision = 0;
  std::string client_request_id;
  bool archived = false;

  bool operator==(const ProjectArchiveParams&) const = default;
};

struct ProjectRelocateParams {
  std::string id;
  std::int64_t expected_revision = 0;
  std::string client_request_id;
  std::string path;

  bool operator==(const ProjectRelocateParams&) const = default;
};

struct ProjectListParams {
  std::optional<std::string> search;
  // Three states: true, false, or no choice given.
  std::optional<bool> archived;
  std::optional<std::string> cursor;

  bool operator==(const ProjectListParams&) const = default;
};

}  // namespace kovra::runtime::protocol
