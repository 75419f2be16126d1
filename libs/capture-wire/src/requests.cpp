// Field tables and readers of the capture pipe's request records.

#include "kovra/capture_wire/requests.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include "kovra/base/json_record.hpp"

namespace kovra::json {

namespace cw = capture_wire;

namespace capture_detail {
// Reads a fixed-length array whose items share one reader.
template <class ReadItem>
Result<void> read_fixed_array(Node& n, std::size_t count, std::string_view expected, const Path& at,
                              ReadItem read_item) {
  if (n.type != Node::Type::array) return invalid_type(n, expected, at);
  if (n.items.size() != count) {
    if (n.cut_off) return detail::cut_off();
    return read_error(at, "invalid length " + std::to_string(n.items.size()) + ", expected " + std::string(expected));
  }
  for (std::size_t i = 0; i < count; ++i) KOVRA_TRY_VOID(read_item(n.items[i], i, at.element(i)));
  if (n.cut_off) return detail::cut_off();
  return ok();
}
}  // namespace capture_detail

template <>
struct Codec<cw::FramePoint> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static Result<void> read(Node& n, cw::FramePoint& out, const Path& at) {
    return capture_detail::read_fixed_array(n, 2, expected, at, [&](Node& item, std::size_t i, const Path& p) {
      double& slot = i == 0 ? out.x : out.y;
      if (item.type == Node::Type::null) {
        slot = std::numeric_limits<double>::quiet_NaN();
        return ok();
      }
      return Codec<double>::read(item, slot, p);
    });
  }
  static void write(Writer& w, const cw::FramePoint& p) {
    w.raw('[');
    w.f64(p.x);
    w.raw(',');
    w.f64(p.y);
    w.raw(']');
  }
  static Value to_value(const cw::FramePoint& p) {
    auto one = [](double v) { return std::isfinite(v) ? Value(v) : Value(); };
    return Array{one(p.x), one(p.y)};
  }
};

template <>
struct Codec<cw::FrameRegion> {
  static constexpr std::string_view expected = "a tuple of size 4";
  static Result<void> read(Node& n, cw::FrameRegion& out, const Path& at) {
    std::uint32_t* slots[4] = {&out.x, &out.y, &out.width, &out.height};
    return capture_detail::read_fixed_array(n, 4, expected, at, [&](Node& item, std::size_t i, const Path& p) {
      return Codec<std::uint32_t>::read(item, *slots[i], p);
    });
  }
  static void write(Writer& w, const cw::FrameRegion& r) {
    w.raw('[');
    w.u64(r.x);
    w.raw(',');
    w.u64(r.y);
    w.raw(',');
    w.u64(r.width);
    w.raw(',');
    w.u64(r.height);
    w.raw(']');
  }
  static Value to_value(const cw::FrameRegion& r) {
    return Array{Value(r.x), Value(r.y), Value(r.width), Value(r.height)};
  }
};

inline constexpr RecordOptions kStrictRecord{.refuse_unknown = true};

template <>
struct Codec<cw::TextRequest> : Record<cw::TextRequest> {
  static constexpr std::string_view name = "TextRequest";
  static constexpr RecordOptions options = kStrictRecord;
  static constexpr auto fields() {
    using T = cw::TextRequest;
    return std::make_tuple(required("target", &T::target), required("source", &T::source),
                           required("offset", &T::offset), required("limit", &T::limit));
  }
};

template <>
struct Codec<cw::OperationRequest> : Record<cw::OperationRequest> {
  static constexpr std::string_view name = "OperationRequest";
  static constexpr RecordOptions options = kStrictRecord;
  static constexpr auto fields() {
    using T = cw::OperationRequest;
    return std::make_tuple(required("target", &T::target), required("operation", &T::operation),
                           optional("action_name", &T::action_name), optional("value", &T::value),
                           optional("expected_value", &T::expected_value));
  }
};

template <>
struct Codec<cw::Anchor> : Record<cw::Anchor> {
  static constexpr std::string_view name = "Anchor";
  static constexpr RecordOptions options = kStrictRecord;
  static constexpr auto fields() {
    using T = cw::Anchor;
    return std::make_tuple(required("point", &T::point), required("region", &T::region));
  }
};

template <>
struct Codec<cw::Pointer> : Record<cw::Pointer> {
  static constexpr std::string_view name = "Pointer";
  static constexpr RecordOptions options = kStrictRecord;
  static constexpr auto fields() {
    using T = cw::Pointer;
    return std::make_tuple(required("frame", &T::frame), optional("window", &T::window), required("kind", &T::kind),
                           required("origin", &T::origin), optional("destination", &T::destination),
                           optional("scroll", &T::scroll));
  }
};

template <>
struct Codec<cw::KeyChord> : Record<cw::KeyChord> {
  static constexpr std::string_view name = "KeyChord";
  static constexpr RecordOptions options = kStrictRecord;
  static constexpr auto fields() {
    using T = cw::KeyChord;
    return std::make_tuple(required("key", &T::key), required("modifiers", &T::modifiers));
  }
};

template <>
struct Codec<cw::Request> : TaggedUnion<cw::Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "input";
  static constexpr std::array<std::string_view, 3> alternatives = {"Pointer", "Key", "Type"};
  template <class Alt>
  static constexpr RecordOptions options(const Alt*) {
    return kStrictRecord;
  }
  static constexpr auto fields(const cw::input::PointerInput*) {
    using T = cw::input::PointerInput;
    return std::make_tuple(required("pointer", &T::pointer));
  }
  static constexpr auto fields(const cw::input::KeyInput*) {
    using T = cw::input::KeyInput;
    return std::make_tuple(required("window", &T::window), required("chord", &T::chord));
  }
  static constexpr auto fields(const cw::input::TypeInput*) {
    using T = cw::input::TypeInput;
    return std::make_tuple(required("target", &T::target), required("text", &T::text),
                           optional("expected_selection", &T::expected_selection));
  }
};

}  // namespace kovra::json

namespace kovra::capture_wire {

Result<TextRequest> read_text_request(std::string_view bytes) { return json::read_text<TextRequest>(bytes); }

Result<OperationRequest> read_operation_request(std::string_view bytes) {
  return json::read_text<OperationRequest>(bytes);
}

Result<Request> read_input_request(std::string_view bytes) { return json::read_text<Request>(bytes); }

Result<std::string> read_cursor(std::string_view bytes) { return json::read_text<std::string>(bytes); }

Result<std::vector<std::string>> read_references(std::string_view bytes) {
  return json::read_text<std::vector<std::string>>(bytes);
}

std::string to_payload(const TextRequest& request) { return json::to_text(request); }
std::string to_payload(const OperationRequest& request) { return json::to_text(request); }
std::string to_payload(const Request& request) { return json::to_text(request); }

std::string request_bytes(const Request& request) {
  std::string out;
  out.reserve(128);
  {
    json::Writer w(out);
    json::Codec<Request>::write(w, request);
  }
  return out;
}

}  // namespace kovra::capture_wire
