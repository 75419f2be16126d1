/*
 * The capability flags, the credential and provider requests and the reasoning reply get their
 * JSON form from the field tables here. The Record base reads and writes each struct from its
 * tuple and refuses members that the tuple does not list. The settings codecs are included because
 * the reasoning record holds ReasoningEffort values, whose enum belongs to the shared settings.
 * One table also uses a defaulted member, which may be absent and then keeps the struct's initial
 * value.
 */
#pragma once
// Field tables of the records in provider_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/provider_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::Capabilities> : Record<runtime::protocol::Capabilities> {
  using T = runtime::protocol::Capabilities;
  static constexpr std::string_view name = "Capabilities";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // {"browser": true, "computer": false} reads with web_search true, taken from the struct's
    // initializer, so changing that initializer changes what older or shorter input means. The
    // other two flags have no such fallback and must be named.
    return std::make_tuple(required("browser", &T::browser), required("computer", &T::computer),
                           defaulted("web_search", &T::web_search));
  }
};

template <>
struct Codec<runtime::protocol::CredentialSaveParams> : Record<runtime::protocol::CredentialSaveParams> {
  using T = runtime::protocol::CredentialSaveParams;
  static constexpr std::string_view name = "CredentialSaveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // Both texts must be present; an empty key is still a text and passes this table.
    return std::make_tuple(required("provider", &T::provider), required("key", &T::key));
  }
};

template <>
struct Codec<runtime::protocol::CredentialDeleteParams> : Record<runtime::protocol::CredentialDeleteParams> {
  using T = runtime::protocol::CredentialDeleteParams;
  static constexpr std::string_view name = "CredentialDeleteParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("provider", &T::provider)); }
};

template <>
struct Codec<runtime::protocol::ProviderModelsParams> : Record<runtime::protocol::ProviderModelsParams> {
  using T = runtime::protocol::ProviderModelsParams;
  static constexpr std::string_view name = "ProviderModelsParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // The key is optional here, unlike in CredentialSaveParams. {"provider": "x"} leaves key and
    // cursor as nullopt, so the code that uses the record must handle a request without a key.
    return std::make_tuple(required("provider", &T::provider), optional("key", &T::key),
                           optional("cursor", &T::cursor));
  }
};

template <>
struct Codec<runtime::protocol::ProviderCapabilitiesParams> : Record<runtime::protocol::ProviderCapabilitiesParams> {
  using T = runtime::protocol::ProviderCapabilitiesParams;
  static constexpr std::string_view name = "ProviderCapabilitiesParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // A model is looked up within a provider, so neither text may be missing.
    return std::make_tuple(required("provider", &T::provider), required("model", &T::model));
  }
};

template <>
struct Codec<runtime::protocol::ReasoningCapabilities> : Record<runtime::protocol::ReasoningCapabilities> {
  using T = runtime::protocol::ReasoningCapabilities;
  static constexpr std::string_view name = "ReasoningCapabilities";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // An empty list of efforts is valid, but the list itself must be present. The default may be
    // absent or null. It is not compared with the list, so a default that supported_efforts lacks
    // still reads, and a user of the record must not assume that it is one of them.
    return std::make_tuple(required("supported_efforts", &T::supported_efforts),
                           optional("default_effort", &T::default_effort), required("source", &T::source));
  }
};

}  // namespace kovra::json
