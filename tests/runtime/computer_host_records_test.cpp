// The computer host protocol's request records: the operation and call tags with their members,
// unknown tags refused, unknown members ignored, steps read by the step language's rules.

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/computer_host.hpp"

namespace kovra::runtime::protocol::computer_host {
namespace {

// Reads request lines with `Request::from_json` and checks either the operation chosen or the
// exact error. In the table an empty error means the line must be read, and `*` means it must be
// refused with whatever message. Error texts end in the path of the offending value, such as
// `$.call.steps[0]`, so they pin where reading stopped as well as why. The second test goes the
// other way and writes a record out as JSON.
TEST(ComputerHostRecords, RequestLines) {
  struct Case {
    std::string line;
    std::string error;  // empty: read
    // Position of the alternative held by `op.value`, so reordering the variant's alternatives
    // changes these numbers. Rows that expect an error carry 0, which is not compared.
    std::size_t op;
  };
  // A null member and a missing one are different things for `preview`: `"options":null` is read,
  // while leaving `options` out is an error. `connect`, in contrast, is read without its
  // `consent`.
  const std::vector<Case> cases = {
      {R"({"id":1,"op":"hello","version":2})", "", 0},
      {R"({"op":"status","id":7,"extra":true})", "", 1},
      {R"({"id":1,"op":"connect"})", "", 2},
      {R"({"id":1,"op":"connect","consent":[true,"tok"]})", "", 2},
      {R"({"id":1,"op":"release","run":null})", "", 4},
      {R"({"id":1,"op":"preview","options":null})", "", 5},
      {R"({"id":1,"op":"preview"})", "missing field `options` at $", 0},
      {R"({"id":1,"op":"cancel","target":3})", "", 11},
      {R"({"id":-1,"op":"status"})", "invalid value: integer `-1`, expected u64 at $.id", 0},
      {R"({"op":"status"})", "missing field `id` at $", 0},
      {R"({"id":1,"op":"hello"})", "missing field `version` at $", 0},
      {R"({"id":1,"op":"launch"})",
       "unknown variant `launch`, expected one of `hello`, `status`, `connect`, `disconnect`, `release`, `preview`, "
       "`bind`, `owns`, `clear`, `reset`, `drive`, `cancel` at $.op",
       0},
      {R"({"id":1,"op":"drive","call":{"call":"windows","x":1}})", "", 10},
      {R"({"id":1,"op":"drive","call":{"call":"settle","budget_ms":2000}})", "", 10},
      {R"({"id":1,"op":"drive","call":{"call":"zoom"}})",
       "unknown variant `zoom`, expected one of `observe`, `windows`, `perform`, `appears`, `enters_password`, `name`, "
       "`target`, `plan`, `settle` at $.call.call",
       0},
      // A pointer step takes x, y, modifiers and id; a move x, y and id; unknown step members are refused.
      {R"({"id":1,"op":"drive","call":{"call":"perform","step":{"kind":"double_click","id":"c","modifiers":["alt"]}}})",
       "", 10},
      {R"({"id":1,"op":"drive","call":{"call":"perform","step":{"kind":"move","x":1,"y":2,"modifiers":[]}}})",
       "unknown field `modifiers`, expected one of `x`, `y`, `id` at $.call.step", 0},
      {R"({"id":1,"op":"drive","call":{"call":"plan","steps":[{"kind":"scroll","dz":1}]}})",
       "unknown field `dz`, expected one of `x`, `y`, `dx`, `dy`, `modifiers` at $.call.steps[0]", 0},
      {R"({"id":1,"op":"drive","call":{"call":"plan","steps":[{"kind":"drag","from":[1,2],"to":[3,4],"via":1}]}})",
       "unknown field `via`, expected one of `from`, `to`, `modifiers`, `id`, `to_id` at $.call.steps[0]", 0},
      {R"({"id":1,"op":"drive","call":{"call":"perform","step":{"kind":"click","x":1,"y":2,"modifiers":["hyper"]}}})",
       "unknown variant `hyper`, expected one of `ctrl`, `shift`, `alt`, `super` at $.call.step.modifiers[0]", 0},
      {R"({"id":1,"op":"drive","call":{"call":"observe","request":{"include":"both"}}})", "", 10},
      {"", "*", 0},
      {R"({"id":1,"op":"status"} x)", "*", 0},
  };
  for (const auto& c : cases) {
    auto request = Request::from_json(c.line);
    if (c.error.empty()) {
      // The assertion ends the test on a refused line, since the next line reads through `request`
      // and needs a value there.
      ASSERT_TRUE(request) << c.line << ": " << request.error().message;
      EXPECT_EQ(request->op.value.index(), c.op) << c.line;
    } else {
      ASSERT_FALSE(request) << c.line;
      // For the empty line and for text after the closing brace just the refusal is pinned, so the
      // wording of those syntax errors can change freely.
      if (c.error != "*") {
        EXPECT_EQ(request.error().message, c.error) << c.line;
      }
    }
  }
  // The table passes `consent` as an array; here it is an object, and the `restore_token` it
  // leaves out reads as absent instead of failing the request.
  auto consent = Request::from_json(R"({"id":9,"op":"connect","consent":{"keep":true}})").value();
  EXPECT_EQ(consent.id, 9u);
  EXPECT_TRUE(std::get<op::Connect>(consent.op.value).consent.keep);
  EXPECT_FALSE(std::get<op::Connect>(consent.op.value).consent.restore_token);
  // A repeated member is refused; neither the first nor the last value of `keep` wins.
  EXPECT_FALSE(Request::from_json(R"({"id":1,"op":"connect","consent":{"keep":true,"keep":false}})"));
}

TEST(ComputerHostRecords, RegionSizesWriteWidthAndHeight) {
  // Comparing the text also pins the member order, width before height.
  EXPECT_EQ(json::to_string(Rect{1280, 800}.to_value()), R"({"width":1280,"height":800})");
}

}  // namespace
}  // namespace kovra::runtime::protocol::computer_host
