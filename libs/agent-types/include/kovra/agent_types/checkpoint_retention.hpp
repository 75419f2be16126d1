#pragma once
// The retention record a compaction checkpoint may carry: which images of the journal were
// archived out of the model's context (by their message's journal sequence and their digest) and
// the hash that ties the record to the checkpoint and projection it was computed from. It never
// holds summary text or authorization.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types {

struct CheckpointRetention {
  // Only version 1 is acted on; another version reads and is then ignored.
  static constexpr std::uint8_t kVersion = 1;

  std::uint8_t version = kVersion;
  std::string projection_hash;  // 64 lowercase hexadecimal characters
  std::vector<std::pair<std::int64_t, std::string>> archived_observations;  // (journal sequence, image digest)

  // Object form (members in any order, others skipped) or the array form of three elements.
  static Result<CheckpointRetention> from_json(std::string_view text);
  static Result<CheckpointRetention> from_value(const json::Value& value);
  // {"version","projection_hash","archived_observations":[[sequence,"digest"],...]}
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const CheckpointRetention&) const = default;
};

}  // namespace kovra::agent_types
