// The method table against the two documents that declare the desktop wire's methods, the desktop
// protocol and the host contract: every method of either has a row unless the desktop app answers
// it itself, every row is a method of one of them, and whatever has no handler is refused.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/host_contract/schema.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/transport/routes.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

// The protocol methods the desktop app's main process answers without the runtime. They have no
// row; should one reach the runtime, it is refused with `feature_unavailable`. A method whose
// subsystem is not built yet is not listed here: it has a row without a handler.
const std::set<std::string> kDesktopAnswered = {
    "account.bootstrap", "account.business", "account.claim", "account.login", "account.logout", "account.onboarding",
    "account.status", "appearance.export", "appearance.get", "appearance.import", "appearance.update",
    "attachments.choose", "attachments.resolve", "attachments.thumbnail", "cloud.request", "cloud.website.bounds",
    "cloud.website.navigate", "cloud.workspace", "control.stop", "control.stop_shortcut", "conversation.resource.save",
    "conversation.submission.outbox", "device.approval.resolve", "file.exists", "file.open", "mcp.detail",
    "mcp.marketplace", "project.choose", "skill.choose", "studio.create", "studio.environment", "studio.export",
    "studio.folder.choose", "studio.install", "studio.surface.attach", "studio.surface.close", "studio.surface.detach",
    "studio.surface.place",
};

// The names of a document's method branches: `properties.method.const` of each `oneOf` member.
std::vector<std::string> branch_methods(const json::Value& document) {
  std::vector<std::string> names;
  for (const auto& branch : document.at("oneOf").as_array()) {
    names.emplace_back(branch.at("properties").at("method").at("const").as_string());
  }
  return names;
}

struct Documents {
  Documents() {
    auto parsed = json::parse(protocol::schema_text());
    EXPECT_TRUE(parsed);
    if (parsed) desktop = branch_methods(*parsed);
    host = branch_methods(host_contract::host_schema());
  }
  std::vector<std::string> desktop;
  std::vector<std::string> host;
};

TEST(MethodTable, EveryMethodOfBothDocumentsHasARowOrIsTheDesktopApps) {
  const Documents documents;
  ASSERT_FALSE(documents.desktop.empty());
  ASSERT_FALSE(documents.host.empty());
  struct Document {
    std::string name;
    const std::vector<std::string>& methods;
    bool host_only;
  };
  for (const auto& document : {Document{"desktop protocol", documents.desktop, false},
                               Document{"host contract", documents.host, true}}) {
    for (const auto& method : document.methods) {
      SCOPED_TRACE(document.name + ": " + method);
      const Route* route = find_route(method);
      if (kDesktopAnswered.contains(method)) {
        EXPECT_EQ(route, nullptr) << "answered by the desktop app, yet it has a row";
        EXPECT_FALSE(document.host_only) << "the desktop app answers only protocol methods";
        continue;
      }
      ASSERT_NE(route, nullptr) << "no row in the method table";
      EXPECT_EQ(route->gates.host_only, document.host_only);
    }
  }
}

TEST(MethodTable, EveryRowIsAMethodOfOneDocument) {
  const Documents documents;
  std::set<std::string> declared;
  for (const auto* methods : {&documents.desktop, &documents.host}) {
    for (const auto& method : *methods) EXPECT_TRUE(declared.insert(method).second) << method << " declared twice";
  }
  for (const auto& route : routes()) EXPECT_TRUE(declared.contains(std::string(route.method))) << route.method;
  for (const auto& method : kDesktopAnswered) EXPECT_TRUE(declared.contains(method)) << method;
}

// Rules every row keeps, built or not: only the init is served before it; every method that
// controls a run (all `run.` methods but the lookup) needs the client's run recovery; the long
// lines are the host's.
TEST(MethodTable, RowsKeepTheGateRules) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.method);
    EXPECT_EQ(route.gates.needs_init, route.method != "runtime.init");
    if (route.method.starts_with("run.") && route.method != "run.lookup") {
      EXPECT_NE(route.gates.recovery, Recovery::none);
    }
    if (route.gates.large_params) {
      EXPECT_TRUE(route.gates.host_only);
    }
  }
  // The long lines are the product's skills and a rendered page image; a page's state is small.
  EXPECT_TRUE(gates_of("skills.system").large_params);
  EXPECT_TRUE(gates_of("studio.preview.resolve").large_params);
  EXPECT_FALSE(gates_of("studio.page.set").large_params);
  // A name without a row (one the desktop app answers) waits for the init like any other.
  EXPECT_TRUE(gates_of("studio.install").needs_init);
}

TEST(MethodTable, MethodsWithoutAHandlerAreUnavailable) {
  testing::MethodFixture f;
  std::vector<std::string> unserved(kDesktopAnswered.begin(), kDesktopAnswered.end());
  for (const auto& route : routes()) {
    if (route.handler == nullptr) unserved.emplace_back(route.method);
  }
  for (const auto& method : unserved) {
    EXPECT_EQ(f.call(method), "feature_unavailable: feature_unavailable") << method;
  }
}

// Every method reaches its handler from its row alone: each row but the init's names one. That the
// rows are all there is of a family follows from the two tests above: every row is a method of a
// document, and every method of one has a row.
TEST(MethodTable, EveryRowNamesItsHandler) {
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.method);
    EXPECT_EQ(route.handler == nullptr, route.method == "runtime.init");
  }
  // Any other name with the device tools' prefix finds the one row that refuses it.
  for (const std::string name : {"device.tools.", "device.tools.Status", "device.tools.status.x"}) {
    const Route* route = find_route(name);
    ASSERT_NE(route, nullptr) << name;
    EXPECT_EQ(route->method, "device.tools.");
    EXPECT_NE(route->handler, nullptr);
    EXPECT_TRUE(route->gates.relayed);
  }
  EXPECT_EQ(find_route("device.toolsx.status"), nullptr);
  testing::MethodFixture f;
  EXPECT_EQ(f.call("device.tools.status.x"), "device_operation_unknown: Unknown device operation");
}

// A name is found only as its row spells it: bytes, case and length exactly.
TEST(MethodTable, NamesMatchExactlyAndNothingNearThem) {
  for (const std::string& near :
       std::vector<std::string>{"studio.List", "studio.list ", "studio.lists", "studio.lis", " studio.list",
                                "STUDIO.LIST", "studio.create", "studio.install", "studio.export",
                                "studio.package.Inspect", "studio.package.inspectx", "studio.connection.authorizE",
                                std::string("studio.list\0", 12), "", "studio.", "studio.core.invoke.",
                                "studio.aaaaaaaaaa", "studio.aaaaaaaaaaaaaaaaa", "studio.aaaaaaaaaaaaaaaaaa"}) {
    EXPECT_EQ(find_route(near), nullptr) << near;
  }
  for (const auto& route : routes()) EXPECT_EQ(find_route(route.method), &route) << route.method;
}

// The Studio rows' gates: only `studio.core.invoke` waits for an update to finish installing, and no
// Studio method is reachable from a relayed request.
TEST(MethodTable, StudioRowsKeepTheirGateRules) {
  for (const auto& route : routes()) {
    if (!route.method.starts_with("studio.")) continue;
    SCOPED_TRACE(route.method);
    const bool gated = route.gates.update != UpdateCheck::none;
    EXPECT_EQ(gated, route.method == "studio.core.invoke");
    EXPECT_FALSE(route.gates.relayed);
  }
}

// `host_only` chooses the schema the request check judges a line by: a host method's request is
// refused by the desktop protocol and passes the host contract, a desktop one the other way round,
// and the choice agrees with the host contract's own method list. A name of the device tools'
// prefix without a row of its own is refused under either.
TEST(MethodTable, HostOnlyChoosesTheRequestChecksContract) {
  struct Case {
    std::string method;
    bool passes;
  };
  for (const auto& c : {Case{"remote.host.status", true}, Case{"conversation.list", true},
                        Case{"device.tools.status.x", false}}) {
    SCOPED_TRACE(c.method);
    const auto judged = [&](std::optional<rpc::Contract> contract) {
      rpc::ParsedRequest request{"1", c.method, json::Value(json::Object{})};
      return static_cast<bool>(contract ? rpc::check_request(request, *contract) : rpc::check_request(request));
    };
    const bool host_only = gates_of(c.method).host_only;
    const rpc::Contract chosen = host_only ? rpc::Contract::host : rpc::Contract::desktop;
    const rpc::Contract other = host_only ? rpc::Contract::desktop : rpc::Contract::host;
    EXPECT_EQ(judged(chosen), c.passes);
    EXPECT_FALSE(judged(other));
    EXPECT_EQ(judged(std::nullopt), c.passes);
  }
  EXPECT_TRUE(gates_of("remote.host.status").host_only);
  EXPECT_FALSE(gates_of("conversation.list").host_only);
}

// The host calls the remote host may send the desktop app are the rows marked for them, methods of
// the desktop protocol, and the gate the program gives it reads those rows and nothing else.
TEST(MethodTable, TheHostCallGateReadsTheMarkedRows) {
  const Documents documents;
  const std::set<std::string> desktop(documents.desktop.begin(), documents.desktop.end());
  testing::MethodFixture f;
  const auto gate = f.subsystems->remote_host->host_call_gate();
  ASSERT_TRUE(gate);
  std::size_t marked = 0;
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.method);
    const std::string method(route.method);
    EXPECT_EQ(gate(method), route.gates.host_call);
    if (!route.gates.host_call) continue;
    ++marked;
    EXPECT_TRUE(desktop.contains(method)) << "a host call the desktop protocol does not declare";
  }
  EXPECT_GT(marked, 0u);
  for (const std::string method : {"Run.start", "run.start ", "", "studio.install"}) {
    EXPECT_FALSE(gate(method)) << method;
  }
}

}  // namespace
}  // namespace kovra::runtime::transport
