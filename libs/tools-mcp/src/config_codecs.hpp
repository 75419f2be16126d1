/*
 * Compile-time tables mapping a connection configuration to and from JSON, used by the read and
 * write functions of config.cpp. validate_config() checks the JSON written through them against
 * the McpConnectionConfig schema, so member names here must stay in step with it.
 */
#pragma once
// The record codecs of a connection configuration; included by the sources that read or write one.

#include "kovra/base/json_record.hpp"
#include "kovra/tools_mcp/config.hpp"

namespace kovra::json {
template <>
struct Codec<tools_mcp::TransportConfig> : TaggedUnion<tools_mcp::TransportConfig> {
  using T = tools_mcp::TransportConfig;
  static constexpr std::string_view name = "TransportConfig";
  static constexpr std::string_view tag = "transport";
  static constexpr std::array<std::string_view, 2> alternatives = {"Stdio", "StreamableHttp"};
  // The pointer's type alone selects the overload for an alternative; its value is never used.
  static constexpr RecordOptions options(const T::Stdio*) { return {.refuse_unknown = true}; }
  static constexpr RecordOptions options(const T::StreamableHttp*) { return {.refuse_unknown = true}; }
  static constexpr auto fields(const T::Stdio*) {
    using A = T::Stdio;
    return std::make_tuple(required("command", &A::command), defaulted("args", &A::args), required("cwd", &A::cwd),
                           defaulted("env", &A::env));
  }
  static constexpr auto fields(const T::StreamableHttp*) {
    return std::make_tuple(required("endpoint", &T::StreamableHttp::endpoint));
  }
};

// The transport member goes through the codec above, so each level refuses unknown members by its
// own options.
template <>
struct Codec<tools_mcp::ConnectionConfig> : Record<tools_mcp::ConnectionConfig> {
  using T = tools_mcp::ConnectionConfig;
  static constexpr std::string_view name = "ConnectionConfig";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("name", &T::name), required("revision", &T::revision),
                           required("transport", &T::transport), optional("credential_ref", &T::credential_ref),
                           defaulted("enabled", &T::enabled));
  }
};
}  // namespace kovra::json
