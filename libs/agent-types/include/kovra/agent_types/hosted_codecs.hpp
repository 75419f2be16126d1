#pragma once
// JSON codecs of the hosted-tool records, for modules whose records or events hold them.
// Template-heavy: include from .cpp files only.
//
// Every member is written, absent ones as null. On reading, the members that a transcript may
// lack (omit_completed_search, response_id, sources) and `queries` of an activity take their
// defaults; null is refused for the lists and the flags.

#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_types::hosted::WebSource> : Record<agent_types::hosted::WebSource> {
  using T = agent_types::hosted::WebSource;
  static constexpr std::string_view name = "WebSource";
  static constexpr auto fields() { return std::make_tuple(required("url", &T::url), required("title", &T::title)); }
};

template <>
struct Codec<agent_types::hosted::Citation> : Record<agent_types::hosted::Citation> {
  using T = agent_types::hosted::Citation;
  static constexpr std::string_view name = "Citation";
  static constexpr auto fields() {
    return std::make_tuple(required("url", &T::url), required("title", &T::title), optional("start", &T::start),
                           optional("end", &T::end), optional("cited_text", &T::cited_text));
  }
};

template <>
struct Codec<agent_types::hosted::HostedActivity> : Record<agent_types::hosted::HostedActivity> {
  using T = agent_types::hosted::HostedActivity;
  static constexpr std::string_view name = "HostedActivity";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), optional("request_id", &T::request_id),
                           required("status", &T::status), optional("action", &T::action),
                           optional("query", &T::query), defaulted("queries", &T::queries),
                           optional("url", &T::url), optional("pattern", &T::pattern),
                           optional("error_code", &T::error_code));
  }
};

template <>
struct Codec<agent_types::hosted::GeneratedImageRef> : Record<agent_types::hosted::GeneratedImageRef> {
  using T = agent_types::hosted::GeneratedImageRef;
  static constexpr std::string_view name = "GeneratedImageRef";
  static constexpr auto fields() {
    return std::make_tuple(required("sha256", &T::sha256), required("mime", &T::mime));
  }
};

template <>
struct Codec<agent_types::hosted::HostedTranscript> : Record<agent_types::hosted::HostedTranscript> {
  using T = agent_types::hosted::HostedTranscript;
  static constexpr std::string_view name = "HostedTranscript";
  static constexpr auto fields() {
    return std::make_tuple(defaulted("omit_completed_search", &T::omit_completed_search),
                           optional("response_id", &T::response_id), defaulted("sources", &T::sources),
                           required("version", &T::version), required("scope", &T::scope),
                           required("transport", &T::transport), required("items", &T::items),
                           required("citations", &T::citations), required("activities", &T::activities),
                           required("usage", &T::usage), required("continuation", &T::continuation));
  }
};

}  // namespace kovra::json
