/*
 * Each specialization ties one params struct to its JSON form through a name, reading options and
 * a tuple of fields, and the Record base builds the reading and writing from them. The read_record
 * and record_text families in params.hpp are the entry points that rest on these tables. Each
 * field pairs a JSON member name with a pointer to the struct member, so the two sides can be
 * renamed separately. A struct member left out of its table is neither read nor written, though
 * the defaulted operator== still compares it. The pair codec must be included here because the
 * page cursor is a pair of texts.
 */
#pragma once
// Field tables of the records in conversation_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/conversation_params.hpp"
#include "kovra/runtime/protocol/pair_codec.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::ConversationListParams> : Record<runtime::protocol::ConversationListParams> {
  using T = runtime::protocol::ConversationListParams;
  // Read errors name the record by this text, as in "struct ConversationListParams", so keep it
  // equal to the type's name.
  static constexpr std::string_view name = "ConversationListParams";
  // A member that the tuple below does not list makes the read fail instead of being skipped, so a
  // misspelled "projectid" is reported rather than read as no project.
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The tuple keeps the struct's member order, which is the order that written text follows.
  static constexpr auto fields() {
    // With both members optional, an empty object is a valid request and leaves both as nullopt.
    return std::make_tuple(optional("project_id", &T::project_id), optional("cursor", &T::cursor));
  }
};

template <>
struct Codec<runtime::protocol::ConversationPageParams> : Record<runtime::protocol::ConversationPageParams> {
  using T = runtime::protocol::ConversationPageParams;
  static constexpr std::string_view name = "ConversationPageParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The cursor comes as a two-element array: "before": ["a", "b"] gives first "a" and second
    // "b". The limit is 32 bits wide and unsigned, so -1 and 4294967296 do not fit it; a tighter
    // range is for the schema to set.
    return std::make_tuple(optional("before", &T::before), optional("q", &T::q), optional("archived", &T::archived),
                           optional("limit", &T::limit), optional("project_id", &T::project_id));
  }
};

template <>
struct Codec<runtime::protocol::IdParams> : Record<runtime::protocol::IdParams> {
  using T = runtime::protocol::IdParams;
  static constexpr std::string_view name = "IdParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

// Has the same shape as IdParams but is a type of its own, so it needs its own table and its
// errors carry its own name.
template <>
struct Codec<runtime::protocol::ConversationForkParams> : Record<runtime::protocol::ConversationForkParams> {
  using T = runtime::protocol::ConversationForkParams;
  static constexpr std::string_view name = "ConversationForkParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::protocol::ConversationExecutionParams> : Record<runtime::protocol::ConversationExecutionParams> {
  using T = runtime::protocol::ConversationExecutionParams;
  static constexpr std::string_view name = "ConversationExecutionParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // {"id": "c1"} is enough and leaves run_id as nullopt; {"run_id": "r1"} alone is refused because
  // id is missing.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), optional("run_id", &T::run_id)); }
};

template <>
struct Codec<runtime::protocol::ConversationCompactParams> : Record<runtime::protocol::ConversationCompactParams> {
  using T = runtime::protocol::ConversationCompactParams;
  static constexpr std::string_view name = "ConversationCompactParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The client's request id is required here, so a request without one fails while being read
    // and never yields a record.
    return std::make_tuple(required("id", &T::id), required("client_request_id", &T::client_request_id));
  }
};

template <>
struct Codec<runtime::protocol::ConversationResultsParams> : Record<runtime::protocol::ConversationResultsParams> {
  using T = runtime::protocol::ConversationResultsParams;
  static constexpr std::string_view name = "ConversationResultsParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // Here before is a single signed 64-bit integer, unlike the pair of texts of the same name in
  // ConversationPageParams, so the two cursors are not interchangeable.
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), optional("before", &T::before)); }
};

template <>
struct Codec<runtime::protocol::ResultRevealParams> : Record<runtime::protocol::ResultRevealParams> {
  using T = runtime::protocol::ResultRevealParams;
  static constexpr std::string_view name = "ResultRevealParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("result_id", &T::result_id));
  }
};

template <>
struct Codec<runtime::protocol::AgentStopParams> : Record<runtime::protocol::AgentStopParams> {
  using T = runtime::protocol::AgentStopParams;
  static constexpr std::string_view name = "AgentStopParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // The wire name is conversation_id, not the plain id of the neighbouring records; with unknown
  // members refused, sending id fails.
  static constexpr auto fields() { return std::make_tuple(required("conversation_id", &T::conversation_id)); }
};

template <>
struct Codec<runtime::protocol::ConversationUpdatePayload> : Record<runtime::protocol::ConversationUpdatePayload> {
  using T = runtime::protocol::ConversationUpdatePayload;
  static constexpr std::string_view name = "ConversationUpdatePayload";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The table does not ask for at least one member, so an empty object reads as a payload with
    // nothing set.
    return std::make_tuple(optional("title", &T::title), optional("archived", &T::archived));
  }
};

template <>
struct Codec<runtime::protocol::ConversationUpdateParams> : Record<runtime::protocol::ConversationUpdateParams> {
  using T = runtime::protocol::ConversationUpdateParams;
  static constexpr std::string_view name = "ConversationUpdateParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The kind is read by its exact name from enum_names, and the payload through its own codec
    // above. Nothing here ties the two together: "conversation.rename" with a payload that holds
    // only archived still reads, so code that acts on the kind must check for the member it needs.
    return std::make_tuple(required("id", &T::id), required("expected_updated_at", &T::expected_updated_at),
                           required("client_request_id", &T::client_request_id), required("kind", &T::kind),
                           required("payload", &T::payload));
  }
};

}  // namespace kovra::json
