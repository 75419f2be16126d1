#pragma once
// What the Studio draft scenarios share: whether the test builder's packages are installed, a
// signed-in session whose `runtime.init` names that builder, and one method's result.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e::draft_wire {

inline bool builder_installed() {
  return !std::string(KOVRA_NODE).empty() &&
         std::filesystem::exists("/var/cache/kovra/studio-builder/node_modules/esbuild");
}

// The program on `data` with `home` as its HOME (and `env`), the test builder named, signed in to
// `provider` and to the product account; `ready()` is false when any step failed.
inline std::unique_ptr<RunSession> builder_session(const std::filesystem::path& data, const std::filesystem::path& home,
                                                   const kovra::testing::FakeProvider& provider,
                                                   std::vector<std::string> env = {}) {
  json::Object init{{"node", KOVRA_NODE}, {"studio_builder", KOVRA_STUDIO_BUILDER_SCRIPT}};
  env.push_back("HOME=" + home.string());
  return std::make_unique<RunSession>(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::move(env)),
                                      data, provider, std::move(init));
}

inline json::Value call(RunSession& session, std::string_view method, json::Value params) {
  return session.call(method, std::move(params)).value_or(json::Value(nullptr));
}

// The reply's result; a reply without one fails the caller's expectations and reads as null.
inline json::Value result(RunSession& session, std::string_view method, json::Value params) {
  const auto reply = call(session, method, std::move(params));
  const bool answered = reply.is_object() && reply.as_object().contains("result");
  EXPECT_TRUE(answered) << method << " " << json::to_string(reply);
  return answered ? reply.at("result") : json::Value(nullptr);
}

inline bool signed_in(RunSession& session) {
  const auto reply = call(session, "account.session", json::Object{{"identity", "person@example.com"}});
  return reply.is_object() && reply.as_object().contains("result");
}

}  // namespace kovra::e2e::draft_wire
