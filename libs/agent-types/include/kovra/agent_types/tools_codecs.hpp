#pragma once
// JSON codecs of tool definitions and invocations, for the journals and stores that hold them.
// Template-heavy: include from .cpp files only.

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::ToolNamespace> : Record<agent_types::ToolNamespace> {
  using T = agent_types::ToolNamespace;
  static constexpr std::string_view name = "ToolNamespace";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("name", &T::name),
                           defaulted("description", &T::description), omit_absent("tool_name", &T::tool_name),
                           defaulted("exposure", &T::exposure).skip_when(+[](const agent_types::Exposure& e) {
                             return e == agent_types::Exposure::deferred;
                           }));
  }
};

template <>
struct Codec<agent_types::ToolDefinition> : Record<agent_types::ToolDefinition> {
  using T = agent_types::ToolDefinition;
  static constexpr std::string_view name = "ToolDefinition";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("version", &T::version),
                           required("description", &T::description), required("schema", &T::schema),
                           required("effect", &T::effect), required("resources", &T::resources),
                           required("timeout_ms", &T::timeout_ms),
                           defaulted("independent_read", &T::independent_read),
                           omit_absent("namespace", &T::namespace_));
  }
};

template <>
struct Codec<agent_types::Invocation> : Record<agent_types::Invocation> {
  using T = agent_types::Invocation;
  static constexpr std::string_view name = "Invocation";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("session_id", &T::session_id),
                           required("run_id", &T::run_id), required("response_id", &T::response_id),
                           required("call_id", &T::call_id), required("tool", &T::tool),
                           required("arguments", &T::arguments), required("grant_revision", &T::grant_revision),
                           required("fingerprint", &T::fingerprint));
  }
};

}  // namespace kovra::json
