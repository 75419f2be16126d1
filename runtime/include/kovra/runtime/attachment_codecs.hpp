#pragma once
// Field table of Attachment, shared by the stored records that hold one and by the task grant of
// the desktop protocol. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/import_records.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::Attachment> : Record<runtime::Attachment> {
  using T = runtime::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("name", &T::name), required("kind", &T::kind));
  }
};

}  // namespace kovra::json
