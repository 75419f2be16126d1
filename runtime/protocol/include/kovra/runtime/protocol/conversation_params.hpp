/*
 * Plain value types hold the arguments of the conversation requests after they have been read from
 * JSON. The structs carry data and equality only; the field tables in
 * conversation_params_codecs.hpp decide which members a request must name. A std::optional member
 * keeps "not given" apart from a given empty text or false. The update request combines a kind,
 * read by its wire name, with a payload whose members are all optional.
 */
#pragma once
// The params records of the conversation reads and changes.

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

// Which conversation update.
enum class ConversationUpdateKind : std::uint8_t { conversation_rename, conversation_archive };
// Indexed by the enumerator's value, so the order must match the enum: conversation_archive is 1
// and entry 1 is "conversation.archive". A new enumerator needs its name at the same position.
inline constexpr std::array<std::string_view, 2> kConversationUpdateKindNames = {"conversation.rename",
                                                                                 "conversation.archive"};
// The argument only selects the overload for this enum; its value is not used.
inline std::span<const std::string_view> enum_names(ConversationUpdateKind) { return kConversationUpdateKindNames; }

struct ConversationListParams {
  std::optional<std::string> project_id;
  std::optional<std::string> cursor;

  bool operator==(const ConversationListParams&) const = default;
};

struct ConversationPageParams {
  // Two texts that travel together as one array, so a position is either given whole or absent.
  std::optional<std::pair<std::string, std::string>> before;
  std::optional<std::string> q;
  std::optional<bool> archived;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> project_id;

  bool operator==(const ConversationPageParams&) const = default;
};

struct IdParams {
  std::string id;

  bool operator==(const IdParams&) const = default;
};

struct ConversationForkParams {
  std::string id;

  bool operator==(const ConversationForkParams&) const = default;
};

struct ConversationExecutionParams {
  std::string id;
  std::optional<std::string> run_id;

  bool operator==(const ConversationExecutionParams&) const = default;
};

struct ConversationCompactParams {
  std::string id;
  std::string client_request_id;

  bool operator==(const ConversationCompactParams&) const = default;
};

struct ConversationResultsParams {
  std::string id;
  std::optional<std::int64_t> before;

  bool operator==(const ConversationResultsParams&) const = default;
};

struct ResultRevealParams {
  std::string id;
  std::string result_id;

  bool operator==(const ResultRevealParams&) const = default;
};

struct AgentStopParams {
  std::string conversation_id;

  bool operator==(const AgentStopParams&) const = default;
};

// An absent member differs from a given one: archived holding false is a value, nullopt means that
// the request did not name it.
struct ConversationUpdatePayload {
  std::optional<std::string> title;
  std::optional<bool> archived;

  bool operator==(const ConversationUpdatePayload&) const = default;
};

struct ConversationUpdateParams {
  std::string id;
  std::string expected_updated_at;
  std::string client_request_id;
  // Has no initializer, so code that builds the record by hand must set it before reading or
  // comparing it.
  ConversationUpdateKind kind;
  ConversationUpdatePayload payload;

  bool operator==(const ConversationUpdateParams&) const = default;
};

}  // namespace kovra::runtime::protocol
