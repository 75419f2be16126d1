// The host contract's request check for the host records this build declares: what it accepts
// and refuses before any reader runs.

#include <gtest/gtest.h>

#include "kovra/runtime/rpc/check_request.hpp"

namespace kovra::runtime::rpc {
namespace {

// Reduces the check to yes or no and drops the error, so a refused case shows that something was
// wrong but not which rule fired. The id is fixed at "1", within the allowed length, to leave
// method and params as the variables.
bool accepted(std::string method, json::Value params) {
  return check_request(RpcRequest{"1", std::move(method), std::move(params)}).has_value();
}

TEST(HostContract, AcceptsAndRefusesHostParams) {
  const std::string hex(64, 'f');
  // Starts from params that pass and lays `change` over them: a known name replaces the value, a
  // new name adds a member, and nothing can be removed. session({}) is thus the unchanged,
  // accepted form.
  auto session = [&](json::Object change) {
    json::Object params{{"endpoint", "http://127.0.0.1:8080/"}, {"token", hex}, {"business_id", 1},
                        {"models", json::Object{{"m", "openai"}}}};
    for (auto& member : change) params[member.key()] = member.value();
    return json::Value(params);
  };
  struct Case {
    std::string name;
    std::string method;
    json::Value params;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"status", "updates.guard", json::Object{{"operation", "status"}}, true},
      {"status with a member", "updates.guard", json::Object{{"operation", "status"}, {"required", true}}, false},
      {"policy", "updates.guard", json::Object{{"required", false}, {"operation", "policy"}}, true},
      {"policy without value", "updates.guard", json::Object{{"operation", "policy"}}, false},
      {"unknown operation", "updates.guard", json::Object{{"operation", "restart"}}, false},
      {"no operation", "updates.guard", json::Object{}, false},
      {"session", "managed.session", session({}), true},
      {"session on localhost", "managed.session", session({{"endpoint", "http://localhost:8080/"}}), false},
      {"session over https", "managed.session", session({{"endpoint", "https://127.0.0.1:8080/"}}), false},
      {"session without port", "managed.session", session({{"endpoint", "http://127.0.0.1/"}}), false},
      {"session port 99999 matches", "managed.session", session({{"endpoint", "http://127.0.0.1:99999/"}}), true},
      {"session short token", "managed.session", session({{"token", "abc"}}), false},
      {"session payer 0", "managed.session", session({{"business_id", 0}}), false},
      {"session model not text", "managed.session", session({{"models", json::Object{{"m", 1}}}}), false},
      {"session extra", "managed.session", session({{"extra", 1}}), false},
      {"host params not an object", "device.revoke", json::Value(nullptr), false},
      {"host params object", "device.revoke", json::Object{}, true},
      {"desktop params absent", "bootstrap", json::Value(nullptr), false},
      {"desktop params as the schema asks", "bootstrap", json::Object{}, true},
      {"desktop params a list", "bootstrap", json::Array{}, false},
  };
  // The case name is the one clue to which row failed, so keep the names distinct.
  for (const auto& c : cases) EXPECT_EQ(accepted(c.method, c.params), c.accepted) << c.name;
}

}  // namespace
}  // namespace kovra::runtime::rpc
