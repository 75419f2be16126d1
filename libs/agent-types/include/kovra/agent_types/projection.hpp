#pragma once
// The model-facing view of a conversation's journal: the messages a model request is built from,
// each with the journal sequence it came from, and the operations that shrink it (old images
// become references, bulky members of old observation payloads become an archive record) and
// turn it into a request's final message list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types::context {

// One journal row as the projection takes it; the run id is not used here.
struct JournalRow {
  std::string run_id;
  Message message;
  std::int64_t sequence = 0;
};

// A message placed at a journal sequence: a checkpoint summary, a replacement or a lifecycle notice.
struct SequencedMessage {
  std::int64_t sequence = 0;
  Message message;
};

// The message list of one model request; its last `tail_count` messages are the deferred lifecycle
// notices and the current input.
struct RequestMessages {
  std::vector<Message> messages;
  std::size_t tail_count = 0;
};

// Largest compact size, in bytes, of a request's message list that the transport accepts.
inline constexpr std::size_t kMaxTransportBytes = 7'999'999;

// Error codes of the two refusals.
inline constexpr std::string_view kProjectionSequenceMismatch = "projection_sequence_mismatch";
inline constexpr std::string_view kContextTransportLimit = "context_transport_limit";

// Byte length of a message list written as one compact JSON array, without building the text.
std::uint64_t compact_size(std::span<const Message> messages);

// Refuses a message list whose compact JSON array exceeds kMaxTransportBytes.
kovra::Result<void> validate_size(std::span<const Message> messages);

// Turns an inline image or an attachment into a reference carrying the digest of the base64 text;
// any other part is left as it is.
void archive_image_part(Part& part);

// Removes the bulky members of an observation object and records, under "historical_observation",
// which were removed and the journal sequence to read them back from. An object without any of
// them (an already archived one included) is left unchanged.
void archive_observation_payload(json::Value& observation, std::int64_t sequence);

struct Projection {
  std::vector<Message> messages;
  std::vector<std::int64_t> sequences;  // journal sequence of each message

  // The summary (when given) followed by the rows in order, with images pruned.
  static Projection from_journal(std::optional<SequencedMessage> summary, std::vector<JournalRow> rows);

  // Archives the images of observations whose call has left the view, then the oldest full images
  // ten at a time so that between 4 and 13 remain once there were 14 or more.
  void prune_images();
  // Archives the images of observations older than the latest plain user input.
  void archive_past_observations();
  // Archives the oldest full image of an observation while two or more remain; answers the
  // sequence of its message.
  std::optional<std::int64_t> archive_oldest_tool_observation();
  // Archives the newest image-bearing observation once later work has followed it and every call
  // has its result; answers its sequence.
  std::optional<std::int64_t> archive_superseded_tool_observation();
  // Archives the payloads of observations whose images are all archived, and of superseded fresh
  // semantic desktop observations four at a time.
  void prune_observation_payloads();

  // The request's message list: the pinned summary, the entries in sequence order (replacements in
  // place of the messages of their sequence) each followed by its inline notices, then the deferred
  // notices and the current input. Fails when the two lists differ in length.
  kovra::Result<RequestMessages> with_lifecycle_tail(std::span<const SequencedMessage> replacements,
                                                     bool has_summary, std::int64_t summary_sequence,
                                                     std::optional<Message> current,
                                                     std::span<const std::int64_t> exempt_sequences,
                                                     std::span<const SequencedMessage> lifecycle) const;

  // Refuses a message list whose compact JSON array exceeds kMaxTransportBytes.
  kovra::Result<void> validate_size() const;
};

}  // namespace kovra::agent_types::context
