#pragma once
// What a successful compaction leaves behind: the checkpoint record with the model-written summary,
// the summary message that stands for the summarised history in later requests, the retention
// hash that tells whether a projection is still the one a checkpoint produced, and the application
// of a checkpoint's retention to a freshly built projection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/summary.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::compaction {

using agent_types::Summary;
using agent_types::context::Message;
using agent_types::context::Projection;

// An image of a tool observation archived by the projection a checkpoint produced; JSON
// [sequence, sha256].
struct ArchivedObservation {
  std::int64_t sequence = 0;
  std::string sha256;
  bool operator==(const ArchivedObservation&) const = default;
};

// How far the projection a retention hash was taken of reached: its sequence count, its last
// sequence (0 without any) and its message count. A projection of another extent cannot hash the
// same, so the check for an unchanged projection hashes only one of the same extent. It describes
// the hashed text, not the conversation: whatever renumbers a copied checkpoint leaves it as the
// hash is. JSON {"sequences","last_sequence","messages"}.
struct ProjectionExtent {
  std::uint64_t sequences = 0;
  std::int64_t last_sequence = 0;
  std::uint64_t messages = 0;
  static ProjectionExtent of(const Projection& projection);
  bool operator==(const ProjectionExtent&) const = default;
};

struct CheckpointRetention {
  std::uint32_t version = 1;  // another version is ignored
  std::string projection_hash;
  std::vector<ArchivedObservation> archived_observations;
  // Absent in retentions written before it was kept: those are always hashed.
  std::optional<ProjectionExtent> projection_extent;
  bool operator==(const CheckpointRetention&) const = default;
};

struct Checkpoint {
  std::uint32_t version = 1;
  std::string id;
  std::optional<std::string> previous_id;
  std::int64_t from_sequence = 0;
  std::int64_t through_sequence = 0;
  std::int64_t first_kept_sequence = 0;
  std::string model;
  std::string provider;
  Summary summary;
  json::Value usage;
  json::Value evidence;
  std::optional<CheckpointRetention> retention;

  static Result<Checkpoint> from_value(const json::Value& value);
  json::Value to_value() const;
  bool operator==(const Checkpoint&) const = default;
};

// What a new checkpoint builds on: the previous checkpoint's id, the evidence value of the
// conversation's unresolved invocations, and the first sequence it covers.
struct CheckpointBase {
  std::optional<std::string> previous_id;
  json::Value evidence;
  std::int64_t from_sequence = 1;
};

// The checkpoint of an accepted summary, without retention, under a new random id. With request
// sources, the evidence becomes the base evidence's members (or {"journal": evidence} when it is
// not an object) plus "request_sources".
Checkpoint build_checkpoint(Summary summary, const CheckpointBase& base, std::int64_t through_sequence,
                            std::int64_t first_kept_sequence, const agent_types::settings::Settings& settings,
                            json::Value usage, const std::optional<json::Value>& request_sources);

// The preamble line, a line break and the summary's compact JSON, as a user message.
Result<Message> summary_message(const Summary& summary);

// SHA-256 of [1, identity, the five budget figures, evidence hash, sequences, messages].
Result<std::string> retention_hash(const budget::ContextBudget& budget, const Projection& projection);

// Whether the projection may still be the one the retention's hash was taken of: false only when
// the retention records an extent and the projection's differs, so its hash cannot match.
bool may_be_unchanged(const CheckpointRetention& retention, const Projection& projection);

// Every image reference of the projection as [sequence, sha256], in message and part order.
std::vector<ArchivedObservation> archived_observations(const Projection& projection);

// Archives again, as references, the observation images the checkpoint's projection had archived,
// then prunes observation payloads. Without a retention of version 1 nothing changes.
void apply_retention(Projection& projection, const std::optional<CheckpointRetention>& retention);

}  // namespace kovra::agent_core::compaction
