/*
 * Describes how the step language's values are read from JSON and written back as JSON. A batch is
 * a record holding a list of steps; each step goes through the tagged union codec, which needs one
 * name, one set of options and one field table for each kind of step. The tables are overloads
 * told apart by a pointer to the kind, so that choice is made at compile time and costs no object.
 * Point stands apart with hand-written read and write code, because its JSON form is a bare list
 * and not an object with named members.
 */
#pragma once
// Field tables of the step language's records. Template-heavy: include from .cpp files only.

#include <tuple>

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::json {

namespace surface_detail {
// Handed to skip_when by the `modifiers` fields, so what counts as an empty list is decided in one
// place. It is a template so that it does not depend on the element type.
template <class V>
bool empty_list(const std::vector<V>& v) {
  return v.empty();
}
}  // namespace surface_detail

// A point is a list of exactly two numbers.
template <>
struct Codec<tools_common::surface::Point> {
  // Kept apart from the wording in read, which names the exact size.
  static constexpr std::string_view expected = "a sequence";
  // Checks the type first, then the length, then each number, so the error names the outermost
  // thing that is wrong. x is read straight into out, so when y fails out may already hold the new
  // x; callers should not use it after an error.
  static Result<void> read(Node& n, tools_common::surface::Point& out, const Path& at) {
    if (n.type != Node::Type::array) return invalid_type(n, "a tuple of size 2", at);
    if (n.items.size() != 2) {
      // Input marked as cut off is reported as such before its length is blamed, since the missing
      // number may simply not have arrived. A complete list [4] gives "invalid length 1, expected
      // a tuple of size 2".
      if (n.cut_off) return detail::cut_off();
      return read_error(at, "invalid length " + std::to_string(n.items.size()) + ", expected a tuple of size 2");
    }
    KOVRA_TRY_VOID(Codec<double>::read(n.items[0], out.x, at.element(0)));
    KOVRA_TRY_VOID(Codec<double>::read(n.items[1], out.y, at.element(1)));
    // Both numbers can be present while the list itself is still cut off. This test comes after
    // the element reads, so a bad number is reported ahead of the cut.
    if (n.cut_off) return detail::cut_off();
    return ok();
  }
  // The order x, y has to agree with elements 0 and 1 in read; changing one side alone would swap
  // the axes on a round trip.
  static void write(Writer& w, const tools_common::surface::Point& p) {
    w.raw('[');
    w.f64(p.x);
    w.raw(',');
    w.f64(p.y);
    w.raw(']');
  }
  static Value to_value(const tools_common::surface::Point& p) { return Array{Value(p.x), Value(p.y)}; }
};

template <>
struct Codec<tools_common::surface::Step> : TaggedUnion<tools_common::surface::Step> {
  static constexpr std::string_view name = "Step";
  // The size is written out by hand. A name added without raising 22 does not compile, but raising
  // 22 without adding a name leaves an empty string at the end. The field tables below follow the
  // same order.
  static constexpr std::array<std::string_view, 22> alternatives = {
      "Press",      "SetText",  "Select", "Toggle",    "FocusWindow", "Open", "Click", "DoubleClick",
      "RightClick", "Move",     "Drag",   "Scroll",    "Type",        "Key",  "Copy",  "Paste",
      "Wait",       "Navigate", "NewTab", "SelectTab", "CloseTab",    "Back"};

  // Kinds without members of their own pass over whatever else a step carries; every other kind
  // refuses a member it does not take.
  template <class Alt>
  static constexpr RecordOptions options(const Alt*) {
    namespace s = tools_common::surface::step;
    // These are exactly the kinds whose table below is an empty tuple. The two lists are matched
    // by hand: a new kind without members refuses extra members until it is named here, and one
    // that gains a member should leave this list.
    constexpr bool bare =
        std::is_same_v<Alt, s::Copy> || std::is_same_v<Alt, s::CloseTab> || std::is_same_v<Alt, s::Back>;
    return RecordOptions{.refuse_unknown = !bare};
  }

  // The pointer has no name because only its type matters: it picks the overload. The same holds
  // for each table below.
  static constexpr auto fields(const tools_common::surface::step::Press*) {
    using T = tools_common::surface::step::Press;
    return std::make_tuple(required("id", &T::id));
  }
  static constexpr auto fields(const tools_common::surface::step::SetText*) {
    using T = tools_common::surface::step::SetText;
    return std::make_tuple(required("id", &T::id), required("text", &T::text));
  }
  static constexpr auto fields(const tools_common::surface::step::Select*) {
    using T = tools_common::surface::step::Select;
    return std::make_tuple(required("id", &T::id), required("option", &T::option));
  }
  static constexpr auto fields(const tools_common::surface::step::Toggle*) {
    using T = tools_common::surface::step::Toggle;
    // A missing `on` is accepted and stays distinct from an explicit true or false.
    return std::make_tuple(required("id", &T::id), omit_absent("on", &T::on));
  }
  static constexpr auto fields(const tools_common::surface::step::FocusWindow*) {
    using T = tools_common::surface::step::FocusWindow;
    return std::make_tuple(required("window", &T::window));
  }
  static constexpr auto fields(const tools_common::surface::step::Open*) {
    using T = tools_common::surface::step::Open;
    return std::make_tuple(required("target", &T::target));
  }
  static constexpr auto fields(const tools_common::surface::step::Click*) {
    using T = tools_common::surface::step::Click;
    // Unlike the other pointer steps below that take an `id`, a click is given by position alone:
    // both coordinates must be there, and an `id` is refused as an unknown member.
    return std::make_tuple(required("x", &T::x), required("y", &T::y),
                           defaulted("modifiers", &T::modifiers).skip_when(surface_detail::empty_list));
  }
  static constexpr auto fields(const tools_common::surface::step::DoubleClick*) {
    using T = tools_common::surface::step::DoubleClick;
    // Coordinates may be left out because the step can name a control by `id` instead. The table
    // does not tie the two together, so code that uses the step has to cope with neither or both
    // being given.
    return std::make_tuple(defaulted("x", &T::x), defaulted("y", &T::y),
                           defaulted("modifiers", &T::modifiers).skip_when(surface_detail::empty_list),
                           omit_absent("id", &T::id));
  }
  static constexpr auto fields(const tools_common::surface::step::RightClick*) {
    using T = tools_common::surface::step::RightClick;
    return std::make_tuple(defaulted("x", &T::x), defaulted("y", &T::y), omit_absent("id", &T::id));
  }
  static constexpr auto fields(const tools_common::surface::step::Move*) {
    using T = tools_common::surface::step::Move;
    return std::make_tuple(defaulted("x", &T::x), defaulted("y", &T::y), omit_absent("id", &T::id));
  }
  static constexpr auto fields(const tools_common::surface::step::Drag*) {
    using T = tools_common::surface::step::Drag;
    // Each end of the drag has its own alternative: `id` goes with `from`, `to_id` with `to`. All
    // the members may be missing as far as this table is concerned.
    return std::make_tuple(defaulted("from", &T::from), defaulted("to", &T::to),
                           defaulted("modifiers", &T::modifiers).skip_when(surface_detail::empty_list),
                           omit_absent("id", &T::id), omit_absent("to_id", &T::to_id));
  }
  static constexpr auto fields(const tools_common::surface::step::Scroll*) {
    using T = tools_common::surface::step::Scroll;
    // There is no `id` here, so a scroll that names a control is refused.
    return std::make_tuple(defaulted("x", &T::x), defaulted("y", &T::y), defaulted("dx", &T::dx),
                           defaulted("dy", &T::dy),
                           defaulted("modifiers", &T::modifiers).skip_when(surface_detail::empty_list));
  }
  static constexpr auto fields(const tools_common::surface::step::Type*) {
    using T = tools_common::surface::step::Type;
    return std::make_tuple(required("text", &T::text));
  }
  static constexpr auto fields(const tools_common::surface::step::Key*) {
    using T = tools_common::surface::step::Key;
    return std::make_tuple(required("keys", &T::keys), omit_absent("id", &T::id));
  }
  static constexpr auto fields(const tools_common::surface::step::Copy*) { return std::make_tuple(); }
  static constexpr auto fields(const tools_common::surface::step::Paste*) {
    using T = tools_common::surface::step::Paste;
    // Paste has a member, though an optional one, so it is not among the bare kinds and still
    // refuses unknown members.
    return std::make_tuple(omit_absent("text", &T::text));
  }
  static constexpr auto fields(const tools_common::surface::step::Wait*) {
    using T = tools_common::surface::step::Wait;
    // Neither member is required, and nothing here stops both from being given.
    return std::make_tuple(omit_absent("seconds", &T::seconds), omit_absent("appears", &T::appears));
  }
  static constexpr auto fields(const tools_common::surface::step::Navigate*) {
    using T = tools_common::surface::step::Navigate;
    return std::make_tuple(required("url", &T::url));
  }
  static constexpr auto fields(const tools_common::surface::step::NewTab*) {
    using T = tools_common::surface::step::NewTab;
    return std::make_tuple(required("url", &T::url));
  }
  static constexpr auto fields(const tools_common::surface::step::SelectTab*) {
    using T = tools_common::surface::step::SelectTab;
    return std::make_tuple(required("tab", &T::tab));
  }
  static constexpr auto fields(const tools_common::surface::step::CloseTab*) { return std::make_tuple(); }
  static constexpr auto fields(const tools_common::surface::step::Back*) { return std::make_tuple(); }
};

template <>
struct Codec<tools_common::surface::Batch> : Record<tools_common::surface::Batch> {
  using T = tools_common::surface::Batch;
  static constexpr std::string_view name = "Batch";
  // Applies to the batch object itself; each step inside follows the options of its own kind.
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // `steps` must be present, though no minimum length is set here; a batch without `observe` is
    // accepted.
    return std::make_tuple(required("steps", &T::steps), defaulted("observe", &T::observe));
  }
};

}  // namespace kovra::json
