// Reading computer host request lines.

#include "kovra/runtime/protocol/computer_host.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/tools_common/surface_step_codecs.hpp"
#include "kovra/tools_common/surface_target_codecs.hpp"

namespace kovra::json {

namespace ch = runtime::protocol::computer_host;

template <>
struct Codec<ch::Call> : TaggedUnion<ch::Call> {
  static constexpr std::string_view name = "Call";
  static constexpr std::string_view tag = "call";
  static constexpr std::array<std::string_view, 9> alternatives = {
      "Observe", "Windows", "Perform", "Appears", "EntersPassword", "Name", "Target", "Plan", "Settle"};
  static constexpr auto fields(const ch::call::Observe*) {
    return std::make_tuple(required("request", &ch::call::Observe::request));
  }
  static constexpr auto fields(const ch::call::Windows*) { return std::make_tuple(); }
  static constexpr auto fields(const ch::call::Perform*) {
    return std::make_tuple(required("step", &ch::call::Perform::step));
  }
  static constexpr auto fields(const ch::call::Appears*) {
    return std::make_tuple(required("name", &ch::call::Appears::name));
  }
  static constexpr auto fields(const ch::call::EntersPassword*) {
    return std::make_tuple(required("step", &ch::call::EntersPassword::step));
  }
  static constexpr auto fields(const ch::call::Name*) { return std::make_tuple(required("id", &ch::call::Name::id)); }
  static constexpr auto fields(const ch::call::Target*) {
    return std::make_tuple(required("step", &ch::call::Target::step));
  }
  static constexpr auto fields(const ch::call::Plan*) {
    return std::make_tuple(required("steps", &ch::call::Plan::steps));
  }
  static constexpr auto fields(const ch::call::Settle*) {
    return std::make_tuple(required("budget_ms", &ch::call::Settle::budget_ms));
  }
};

template <>
struct Codec<ch::Consent> : Record<ch::Consent> {
  static constexpr std::string_view name = "Consent";
  static constexpr auto fields() {
    return std::make_tuple(defaulted("keep", &ch::Consent::keep),
                           optional("restore_token", &ch::Consent::restore_token));
  }
};

template <>
struct Codec<ch::Op> : TaggedUnion<ch::Op> {
  static constexpr std::string_view name = "Op";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<std::string_view, 12> alternatives = {"Hello",   "Status",  "Connect", "Disconnect",
                                                                    "Release", "Preview", "Bind",    "Owns",
                                                                    "Clear",   "Reset",   "Drive",   "Cancel"};
  static constexpr auto fields(const ch::op::Hello*) {
    return std::make_tuple(required("version", &ch::op::Hello::version));
  }
  static constexpr auto fields(const ch::op::Status*) { return std::make_tuple(); }
  static constexpr auto fields(const ch::op::Connect*) {
    return std::make_tuple(defaulted("consent", &ch::op::Connect::consent));
  }
  static constexpr auto fields(const ch::op::Disconnect*) { return std::make_tuple(); }
  static constexpr auto fields(const ch::op::Release*) {
    return std::make_tuple(optional("run", &ch::op::Release::run));
  }
  static constexpr auto fields(const ch::op::Preview*) {
    return std::make_tuple(required("options", &ch::op::Preview::options));
  }
  static constexpr auto fields(const ch::op::Bind*) { return std::make_tuple(required("run", &ch::op::Bind::run)); }
  static constexpr auto fields(const ch::op::Owns*) { return std::make_tuple(required("run", &ch::op::Owns::run)); }
  static constexpr auto fields(const ch::op::Clear*) { return std::make_tuple(optional("run", &ch::op::Clear::run)); }
  static constexpr auto fields(const ch::op::Reset*) { return std::make_tuple(); }
  static constexpr auto fields(const ch::op::Drive*) { return std::make_tuple(required("call", &ch::op::Drive::call)); }
  static constexpr auto fields(const ch::op::Cancel*) {
    return std::make_tuple(required("target", &ch::op::Cancel::target));
  }
};

namespace {
struct RequestId {
  std::uint64_t id = 0;
};
}  // namespace

template <>
struct Codec<RequestId> : Record<RequestId> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields() { return std::make_tuple(required("id", &RequestId::id)); }
};

}  // namespace kovra::json

namespace kovra::runtime::protocol::computer_host {

Result<Request> Request::from_json(std::string_view line) {
  KOVRA_TRY(json::Node node, json::parse_tree(line));
  if (node.type != json::Node::Type::object) {
    return json::invalid_type(node, "struct Request", json::Path{});
  }
  Request out;
  json::RequestId id;
  KOVRA_TRY_VOID(json::Codec<json::RequestId>::read(node, id, json::Path{}));
  out.id = id.id;
  KOVRA_TRY_VOID(json::Codec<Op>::read(node, out.op, json::Path{}));
  return out;
}

json::Value Rect::to_value() const {
  json::Object out;
  out["width"] = width;
  out["height"] = height;
  return out;
}

}  // namespace kovra::runtime::protocol::computer_host
