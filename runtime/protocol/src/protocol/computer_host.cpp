// Reading computer host request lines.

#include "kovra/runtime/protocol/computer_host.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/surface_step_codecs.hpp"
#include "kovra/tools_common/surface_target_codecs.hpp"

namespace kovra::runtime::protocol::computer_host {
namespace {

// The id of a request line, read before the rest of it.
struct RequestId {
  // Holds the number that from_json copies into Request::id. Keeping it in a record of its own
  // lets the shared Record reader check and convert it while the operation is still unread. The
  // zero is only a starting value, since a failed read returns before it is used.
  std::uint64_t id = 0;
};

}  // namespace
}  // namespace kovra::runtime::protocol::computer_host

namespace kovra::json {

// The codecs sit in kovra::json because a template may only be specialized in a namespace that
// encloses it, which is why computer_host is closed above and reopened below. They must also stand
// before from_json, whose use of Codec would otherwise instantiate the primary template.
template <>
struct Codec<runtime::protocol::computer_host::Call> : TaggedUnion<runtime::protocol::computer_host::Call> {
  static constexpr std::string_view name = "Call";
  // This key is spelled like the member of Drive that carries the call, so the word appears at two
  // levels: {"id":7,"op":"Drive","call":{"call":"Windows"}}.
  static constexpr std::string_view tag = "call";
  // The length is written by hand: a tenth name without raising it does not compile, while raising
  // it without a name leaves an empty entry. Each name here has its own fields overload below.
  static constexpr std::array<std::string_view, 9> alternatives = {
      "Observe", "Windows", "Perform", "Appears", "EntersPassword", "Name", "Target", "Plan", "Settle"};
  // The parameter is unnamed and unread; its pointer type alone selects the overload, so no
  // Observe object has to exist to ask for its members.
  static constexpr auto fields(const runtime::protocol::computer_host::call::Observe*) {
    return std::make_tuple(required("request", &runtime::protocol::computer_host::call::Observe::request));
  }
  // An alternative without members still needs its overload, and the empty tuple states that
  // nothing is read beside the tag.
  static constexpr auto fields(const runtime::protocol::computer_host::call::Windows*) { return std::make_tuple(); }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Perform*) {
    return std::make_tuple(required("step", &runtime::protocol::computer_host::call::Perform::step));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Appears*) {
    return std::make_tuple(required("name", &runtime::protocol::computer_host::call::Appears::name));
  }
  // Perform, EntersPassword and Target all carry a single step member, so their bodies look alike
  // and only the tag tells them apart.
  static constexpr auto fields(const runtime::protocol::computer_host::call::EntersPassword*) {
    return std::make_tuple(required("step", &runtime::protocol::computer_host::call::EntersPassword::step));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Name*) {
    return std::make_tuple(required("id", &runtime::protocol::computer_host::call::Name::id));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Target*) {
    return std::make_tuple(required("step", &runtime::protocol::computer_host::call::Target::step));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Plan*) {
    return std::make_tuple(required("steps", &runtime::protocol::computer_host::call::Plan::steps));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::call::Settle*) {
    return std::make_tuple(required("budget_ms", &runtime::protocol::computer_host::call::Settle::budget_ms));
  }
};

// Neither member is marked required, unlike most members of the unions around it; Connect likewise
// lists its consent as defaulted.
template <>
struct Codec<runtime::protocol::computer_host::Consent> : Record<runtime::protocol::computer_host::Consent> {
  static constexpr std::string_view name = "Consent";
  static constexpr auto fields() {
    return std::make_tuple(defaulted("keep", &runtime::protocol::computer_host::Consent::keep),
                           optional("restore_token", &runtime::protocol::computer_host::Consent::restore_token));
  }
};

template <>
struct Codec<runtime::protocol::computer_host::Op> : TaggedUnion<runtime::protocol::computer_host::Op> {
  static constexpr std::string_view name = "Op";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<std::string_view, 12> alternatives = {"Hello",   "Status",  "Connect", "Disconnect",
                                                                    "Release", "Preview", "Bind",    "Owns",
                                                                    "Clear",   "Reset",   "Drive",   "Cancel"};
  static constexpr auto fields(const runtime::protocol::computer_host::op::Hello*) {
    return std::make_tuple(required("version", &runtime::protocol::computer_host::op::Hello::version));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Status*) { return std::make_tuple(); }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Connect*) {
    return std::make_tuple(defaulted("consent", &runtime::protocol::computer_host::op::Connect::consent));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Disconnect*) { return std::make_tuple(); }
  // Release and Clear list run as optional, while Bind and Owns require it, so code handling the
  // first two must cope with a missing run.
  static constexpr auto fields(const runtime::protocol::computer_host::op::Release*) {
    return std::make_tuple(optional("run", &runtime::protocol::computer_host::op::Release::run));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Preview*) {
    return std::make_tuple(required("options", &runtime::protocol::computer_host::op::Preview::options));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Bind*) {
    return std::make_tuple(required("run", &runtime::protocol::computer_host::op::Bind::run));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Owns*) {
    return std::make_tuple(required("run", &runtime::protocol::computer_host::op::Owns::run));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Clear*) {
    return std::make_tuple(optional("run", &runtime::protocol::computer_host::op::Clear::run));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Reset*) { return std::make_tuple(); }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Drive*) {
    return std::make_tuple(required("call", &runtime::protocol::computer_host::op::Drive::call));
  }
  static constexpr auto fields(const runtime::protocol::computer_host::op::Cancel*) {
    return std::make_tuple(required("target", &runtime::protocol::computer_host::op::Cancel::target));
  }
};

template <>
struct Codec<runtime::protocol::computer_host::RequestId> : Record<runtime::protocol::computer_host::RequestId> {
  // Names the whole request rather than this helper, matching the "struct Request" that from_json
  // passes when the line is not an object.
  static constexpr std::string_view name = "Request";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &runtime::protocol::computer_host::RequestId::id));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::protocol::computer_host {

// Parses the line once and reads the same object twice, first for id and then for the operation,
// whose tag and members lie beside id. For {"id":7,"op":"Status"} the first read yields 7 and the
// second selects Status. Any failure returns the error alone, so the caller gets no partly filled
// Request, not even an id that was already read.
Result<Request> Request::from_json(std::string_view line) {
  KOVRA_TRY(json::Node node, json::parse_tree(line));
  if (node.type != json::Node::Type::object) {
    return json::invalid_type(node, "struct Request", json::Path{});
  }
  Request out;
  RequestId id;
  KOVRA_TRY_VOID(json::Codec<RequestId>::read(node, id, json::Path{}));
  out.id = id.id;
  KOVRA_TRY_VOID(json::Codec<Op>::read(node, out.op, json::Path{}));
  return out;
}

// Builds an object with exactly these two keys, so a rectangle of 800 by 600 becomes
// {"width":800,"height":600}.
json::Value Rect::to_value() const {
  json::Object out;
  out["width"] = width;
  out["height"] = height;
  return out;
}

}  // namespace kovra::runtime::protocol::computer_host
