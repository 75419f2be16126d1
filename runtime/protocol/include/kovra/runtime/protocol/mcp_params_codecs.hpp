/*
 * The tables here map the MCP connection requests between JSON and their structs, with the Record
 * base doing the work from each name, option set and field tuple. Members unknown to a table are
 * refused at the record's own level. A connection's configuration and secrets pass through as JSON
 * values, so their inner members are not checked here. A struct member that is missing from its
 * tuple would be neither read nor written.
 */
#pragma once
// Field tables of the records in mcp_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/mcp_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::ConnectionParams> : Record<runtime::protocol::ConnectionParams> {
  using T = runtime::protocol::ConnectionParams;
  static constexpr std::string_view name = "ConnectionParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("connection_id", &T::connection_id)); }
};

template <>
struct Codec<runtime::protocol::ConnectionEnableParams> : Record<runtime::protocol::ConnectionEnableParams> {
  using T = runtime::protocol::ConnectionEnableParams;
  static constexpr std::string_view name = "ConnectionEnableParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The flag must be named even though the struct initializes it to false: {"connection_id":
    // "m1"} is refused instead of being taken as a request to disable.
    return std::make_tuple(required("connection_id", &T::connection_id), required("enabled", &T::enabled));
  }
};

template <>
struct Codec<runtime::protocol::McpSaveParams> : Record<runtime::protocol::McpSaveParams> {
  using T = runtime::protocol::McpSaveParams;
  static constexpr std::string_view name = "McpSaveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The configuration must be present, while the secrets may be missing and then stay nullopt,
    // which keeps "no secrets sent" apart from an empty object.
    return std::make_tuple(required("config", &T::config), omit_absent("secrets", &T::secrets));
  }
};

template <>
struct Codec<runtime::protocol::McpChooseParams> : Record<runtime::protocol::McpChooseParams> {
  using T = runtime::protocol::McpChooseParams;
  static constexpr std::string_view name = "McpChooseParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  // An empty array is accepted and gives an empty vector, but a missing member is refused, so
  // choosing no connections has to be said outright.
  static constexpr auto fields() { return std::make_tuple(required("connection_ids", &T::connection_ids)); }
};

}  // namespace kovra::json
