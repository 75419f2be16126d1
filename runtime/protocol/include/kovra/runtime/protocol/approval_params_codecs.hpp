#pragma once
// Field tables of the records in approval_params.hpp. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/approval_params.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::protocol::ApprovalResolveParams> : Record<runtime::protocol::ApprovalResolveParams> {
  using T = runtime::protocol::ApprovalResolveParams;
  static constexpr std::string_view name = "ApprovalResolveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("approval_id", &T::approval_id), required("approved", &T::approved),
                           optional("remember", &T::remember));
  }
};

template <>
struct Codec<runtime::protocol::RememberedEntry> : Record<runtime::protocol::RememberedEntry> {
  using T = runtime::protocol::RememberedEntry;
  static constexpr std::string_view name = "RememberedEntry";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("kind", &T::kind), required("id", &T::id), required("group", &T::group));
  }
};

template <>
struct Codec<runtime::protocol::ApprovalForgetParams> : Record<runtime::protocol::ApprovalForgetParams> {
  using T = runtime::protocol::ApprovalForgetParams;
  static constexpr std::string_view name = "ApprovalForgetParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(optional("entry", &T::entry)); }
};

}  // namespace kovra::json
