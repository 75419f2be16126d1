// The written form of remembered approvals: one member order whether written as a value or text.

#include "kovra/runtime/store/remembered.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

// Names the members of a remembered approval once, in codecs that the value form, the text form
// and both readers go through, so the forms cannot drift apart. The outer codec writes its target
// through this one, which therefore has to be declared first.
template <>
struct Codec<runtime::store::RememberedTarget> : Record<runtime::store::RememberedTarget> {
  using T = runtime::store::RememberedTarget;
  static constexpr std::string_view name = "RememberedTarget";
  static constexpr auto fields() { return std::make_tuple(required("kind", &T::kind), required("id", &T::id)); }
};

template <>
struct Codec<runtime::store::Remembered> : Record<runtime::store::Remembered> {
  using T = runtime::store::Remembered;
  static constexpr std::string_view name = "Remembered";
  // Tuple order is the written order: an entry reads as
  // {"target":{"kind":...,"id":...},"group":...,"label":...}. Renaming a key here makes text
  // written earlier unreadable, since the members are required.
  static constexpr auto fields() {
    return std::make_tuple(required("target", &T::target), required("group", &T::group),
                           required("label", &T::label));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::store {

json::Value Remembered::to_value() const { return json::to_json_value(*this); }
void Remembered::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
Result<Remembered> Remembered::from_value(const json::Value& value) { return json::read_value<Remembered>(value); }

std::string remembered_text(const std::vector<Remembered>& entries) { return json::to_text(entries); }

Result<std::vector<Remembered>> remembered_from_text(std::string_view text) {
  return json::read_text<std::vector<Remembered>>(text);
}

}  // namespace kovra::runtime::store
