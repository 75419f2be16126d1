#pragma once
// The skill records every part of the skill code exchanges: a revision's descriptor, the revision
// with its files (kept as base64 text, the form that is stored and sent), one file's summary, and
// the failure that carries a sentence for the model.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

// A failure with a stable code and an English sentence telling the model what to do instead. Its
// text, like that of every other skill failure, is the code.
struct SkillError {
  std::string code;
  std::string message;

  // The general error value: code and message kept, marked so that of() finds the record again.
  Error to_error() const;
  // The SkillError a failure holds, if it holds one.
  static std::optional<SkillError> of(const Error& error);
  // SkillError { code: "...", message: "..." }
  std::string debug_string() const;

  bool operator==(const SkillError&) const = default;
};

// The text of a skill failure as callers pass it on: the code for a SkillError, the message
// otherwise (plain failures carry their code as message; foreign ones their cause's message).
std::string_view error_text(const Error& error);

// A failure as a request passes it on to its caller: a skill failure as its bare code, without the
// mark that SkillError::of reads; any other failure unchanged.
Error pass_on(Error error);

struct SkillDescriptor {
  std::string id;  // source, ":", key
  std::string source;
  std::string name;
  std::string description;
  std::string revision;
  std::string content_hash;
  std::vector<std::string> required_capabilities;  // order and duplicates kept
  std::map<std::string, json::Value> metadata;     // written in key byte order

  // A string entry of the front matter's own `metadata` mapping, unchanged.
  std::optional<std::string> meta(std::string_view key) const;
  // The whole number in `kovra-version`; 0 when there is none or it does not read.
  std::uint64_t version() const;
  // A system skill that every run starts with active.
  bool preloaded() const;
  // The form the agent sees and catalog membership is decided on: metadata reduced to its
  // "compatibility" member, when there is one.
  SkillDescriptor for_catalog() const;

  static Result<SkillDescriptor> from_json(std::string_view text);
  static Result<SkillDescriptor> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const SkillDescriptor&) const = default;
};

// One file of a revision: its path, the digest and size of its decoded bytes.
struct SkillResource {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;

  json::Value to_value() const;

  bool operator==(const SkillResource&) const = default;
};

// A package as read from disk or a repository: relative path -> the file's bytes, in path byte order.
using PackageFiles = std::map<std::string, std::string>;

struct SkillRevision {
  SkillDescriptor descriptor;
  std::map<std::string, std::string> files;  // relative path -> standard padded base64 text

  // The decoded bytes of one file: "skill_unsafe_path" for a path outside the package rules,
  // the SkillError "skill_resource_unavailable" for a missing file, else the decoder's failure.
  Result<std::string> file(std::string_view path) const;
  // Every file in path byte order; the first failure ends the walk.
  Result<std::vector<SkillResource>> resources() const;
  // The instructions of SKILL.md after its front matter, untrimmed.
  Result<std::string> body() const;

  // Builds a revision of the skill `source`:`key` from its package, checking every package rule;
  // an empty `revision` becomes the content hash.
  static Result<SkillRevision> from_files(std::string_view source, std::string_view key, std::string_view revision,
                                          PackageFiles files);
  // Checks a stored revision: its limits before decoding, then a rebuild from its files that must
  // agree with the stored descriptor, then the id's source prefix.
  Result<void> validate() const;

  static Result<SkillRevision> from_json(std::string_view text);
  static Result<SkillRevision> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;

  bool operator==(const SkillRevision&) const = default;
};

// The package path rule: 1 to 1024 bytes, no NUL, ":" or "\", not absolute, and no empty, "." or
// ".." component. Refusal: "skill_unsafe_path".
Result<void> safe_path(std::string_view path);

std::string to_json(const std::vector<SkillDescriptor>& descriptors);
json::Value to_value(const std::vector<SkillDescriptor>& descriptors);
json::Value to_value(const std::vector<SkillResource>& resources);

inline constexpr std::string_view kUnsafePath = "skill_unsafe_path";
inline constexpr std::string_view kResourceUnavailable = "skill_resource_unavailable";

}  // namespace kovra::agent_skills
