#pragma once
// Field tables of the records in browser_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/browser_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::BrowserConnectParams> : Record<runtime::protocol::BrowserConnectParams> {
  using T = runtime::protocol::BrowserConnectParams;
  static constexpr std::string_view name = "BrowserConnectParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("mode", &T::mode), required("channel", &T::channel));
  }
};

template <>
struct Codec<runtime::protocol::ProcessStopParams> : Record<runtime::protocol::ProcessStopParams> {
  using T = runtime::protocol::ProcessStopParams;
  static constexpr std::string_view name = "ProcessStopParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id)); }
};

template <>
struct Codec<runtime::protocol::ProcessLogParams> : Record<runtime::protocol::ProcessLogParams> {
  using T = runtime::protocol::ProcessLogParams;
  static constexpr std::string_view name = "ProcessLogParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("id", &T::id), optional("offset", &T::offset)); }
};

}  // namespace kovra::json
