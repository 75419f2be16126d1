#pragma once
// The request records of the computer host protocol (the `--computer-host` mode): one operation
// `Op` per request line, tagged by `op`, and the driver `Call` a `drive` carries, tagged by `call`.
// A tag outside the lists is refused; members an operation or a call does not know are ignored.
// Steps and observe requests are read by the step language's own rules.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_step.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::runtime::protocol::computer_host {

namespace call {
struct Observe {
  tools_common::surface::ObserveRequest request;
};
struct Windows {};
struct Perform {
  tools_common::surface::Step step;
};
struct Appears {
  std::string name;
};
struct EntersPassword {
  tools_common::surface::Step step;
};
struct Name {
  std::string id;
};
struct Target {
  tools_common::surface::Step step;
};
struct Plan {
  std::vector<tools_common::surface::Step> steps;
};
struct Settle {
  std::uint64_t budget_ms = 0;
};
}  // namespace call

// One driver operation, mirroring the surface driver's.
struct Call {
  static constexpr std::array<std::string_view, 9> kinds = {
      "observe", "windows", "perform", "appears", "enters_password", "name", "target", "plan", "settle"};
  std::variant<call::Observe, call::Windows, call::Perform, call::Appears, call::EntersPassword, call::Name,
               call::Target, call::Plan, call::Settle>
      value;
};

// What `connect` hands the session: keep the grant, and a token that restores a remembered one.
struct Consent {
  bool keep = false;
  std::optional<std::string> restore_token;
};

namespace op {
struct Hello {
  std::uint32_t version = 0;
};
struct Status {};
struct Connect {
  Consent consent;
};
struct Disconnect {};
struct Release {
  std::optional<std::string> run;
};
struct Preview {
  json::Value options;
};
struct Bind {
  std::string run;
};
struct Owns {
  std::string run;
};
struct Clear {
  std::optional<std::string> run;
};
struct Reset {};
struct Drive {
  Call call;
};
struct Cancel {
  std::uint64_t target = 0;  // the id of the request to cancel
};
}  // namespace op

struct Op {
  static constexpr std::array<std::string_view, 12> kinds = {"hello",   "status",  "connect", "disconnect",
                                                             "release", "preview", "bind",    "owns",
                                                             "clear",   "reset",   "drive",   "cancel"};
  std::variant<op::Hello, op::Status, op::Connect, op::Disconnect, op::Release, op::Preview, op::Bind, op::Owns,
               op::Clear, op::Reset, op::Drive, op::Cancel>
      value;
};

// One request line: `id` and `op` with the operation's members beside them.
struct Request {
  std::uint64_t id = 0;
  Op op;

  static Result<Request> from_json(std::string_view line);
};

// The size of a region of the shared screen, as the capture side writes it: {width, height}.
struct Rect {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  json::Value to_value() const;
  bool operator==(const Rect&) const = default;
};

}  // namespace kovra::runtime::protocol::computer_host
