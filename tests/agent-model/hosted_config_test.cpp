/*
 * Checks what the hosted-tool layer knows and writes: the capability of a provider and model pair,
 * the error that validate reports for settings it refuses, and the declarations and extra body
 * fields that configure adds to a request. with_search builds settings with web search switched
 * on, and the tests vary them from there. Results are compared as exact error strings or
 * serialized JSON, so member order counts as well as values.
 */
#include <gtest/gtest.h>

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/hosted_config.hpp"

namespace kovra::agent_model::hosted {
namespace {

using agent_types::settings::ReasoningEffort;
using agent_types::settings::Settings;

TEST(HostedCapability, Tables) {
  struct Case {
    const char* provider;
    const char* model;
    const char* transport;
    bool verified;
    bool filters;
  };
  // Verification goes by the exact model name: "GPT-5" and "gpt-5-2025-08-07" lose it next to
  // "gpt-5", while keeping the transport and filter support of their provider.
  const std::vector<Case> cases = {
      {"openai", "gpt-5", "responses", true, true},
      {"openai", "GPT-5", "responses", false, true},
      {"openai", "gpt-5-2025-08-07", "responses", false, true},
      {"deepseek", "deepseek-chat", "responses", false, false},
      {"deepseek", "deepseek-v4-pro", "responses", true, false},
      {"anthropic", "claude-sonnet-4-5", "messages", true, true},
      {"gemini", "gemini-3-pro-preview", "unsupported", false, false},
  };
  for (const auto& c : cases) {
    const Capability cap = capability(c.provider, c.model);
    EXPECT_EQ(cap.transport, c.transport) << c.model;
    EXPECT_EQ(cap.verified, c.verified) << c.model;
    // An unverified pair must carry a failure and a verified one must not, so callers can rely on
    // either field.
    EXPECT_EQ(cap.failure.has_value(), !c.verified) << c.model;
    EXPECT_EQ(cap.supports_domain_filters, c.filters) << c.model;
    EXPECT_EQ(cap.revision, kNativeSearchRevision);
  }
  // Image support is separate from search support: gpt-5 is verified above yet refused here, and
  // gpt-5.5 counts only under openai.
  EXPECT_FALSE(image_generation_supported("openai", "gpt-5"));
  EXPECT_TRUE(image_generation_supported("openai", "gpt-5.5"));
  EXPECT_FALSE(image_generation_supported("anthropic", "gpt-5.5"));
}

Settings with_search(std::string provider, std::string model) {
  Settings s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  // An engaged web_search, even with default contents, is what asks for the tool.
  s.web_search.emplace();
  return s;
}

TEST(HostedConfig, ChecksInOrder) {
  struct Case {
    Settings settings;
    const char* error;  // "" when accepted
  };
  // The same pair without the effort is accepted in the second row, so the effort alone causes
  // this refusal.
  Settings minimal = with_search("openai", "gpt-5");
  minimal.reasoning_effort = ReasoningEffort::minimal;
  Settings filtered = with_search("deepseek", "deepseek-v4-pro");
  filtered.web_search->allowed_domains = {"example.com"};
  Settings limited = with_search("deepseek", "deepseek-v4-pro");
  limited.web_search->max_uses = 3;
  // web_search stays empty here, so only the image check can refuse these settings.
  Settings image;
  image.provider = "openai";
  image.model = "gpt-5";
  image.image_generation.emplace();
  image.image_generation->model = "gpt-image-1";
  const std::vector<Case> cases = {
      {minimal, "web_search_effort_unsupported"},
      {with_search("openai", "gpt-5"), ""},
      {with_search("openai", "gpt-9"), "web_search_model_unverified"},
      {filtered, "web_search_domain_filter_unsupported"},
      {limited, "web_search_limit_unsupported"},
      {with_search("deepseek", "deepseek-v4-pro"), ""},
      {image, "image_generation_model_unverified"},
  };
  for (const auto& c : cases) {
    const auto r = validate(c.settings);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.settings.model;
    // rfind with position 0 is a prefix test: the failure kind is checked for refused searches,
    // not for the image row.
    if (!r && std::string(c.error).rfind("web_search_", 0) == 0) {
      EXPECT_EQ(failure::failure_kind(r.error()), failure::FailureKind::provider_rejected) << c.error;
    }
  }
}

TEST(HostedConfig, ToolsAndExtraBody) {
  Settings openai = with_search("openai", "gpt-5.5");
  openai.web_search->blocked_domains = {"bad.example"};
  openai.web_search->max_uses = 4;
  openai.image_generation.emplace();
  openai.image_generation->model = "gpt-image-1";
  openai.image_generation->background = "transparent";
  chat::Request request;
  chat::Options options;
  // The old value must be replaced rather than merged: the expected include lists just the two new
  // entries.
  options.extra_body.emplace("include", "old");
  ASSERT_TRUE(configure(openai, request, options));
  ASSERT_EQ(request.hosted_tools.size(), 2u);
  EXPECT_EQ(json::to_string(request.hosted_tools[0]),
            R"({"type":"image_generation","model":"gpt-image-1","action":"auto","size":"auto","quality":"auto",)"
            R"("output_format":"png","partial_images":0,"background":"transparent"})");
  // The limit of 4 is absent from the openai tool and appears in the extra body as max_tool_calls
  // instead.
  EXPECT_EQ(json::to_string(request.hosted_tools[1]),
            R"({"type":"web_search","filters":{"blocked_domains":["bad.example"]}})");
  EXPECT_EQ(json::to_string(options.extra_body),
            R"({"include":["reasoning.encrypted_content","web_search_call.action.sources"],"max_tool_calls":4})");

  Settings claude = with_search("anthropic", "claude-sonnet-4-5");
  chat::Request plain;
  chat::Options none;
  ASSERT_TRUE(configure(claude, plain, none));
  // No max_uses was set, so 5 is the default; for anthropic the limit sits in the tool itself and
  // the extra body stays empty.
  EXPECT_EQ(json::to_string(plain.hosted_tools[0]),
            R"({"type":"web_search_20250305","name":"web_search","max_uses":5})");
  EXPECT_TRUE(none.extra_body.empty());
  chat::Request clash;
  // A client tool that already uses the name web_search would collide with the hosted declaration
  // above.
  clash.tools.push_back(chat::ToolDeclaration{"web_search", "", json::Object{}, false});
  EXPECT_EQ(configure(claude, clash, none).error().message, "hosted_tool_name_conflict");

  Settings deepseek = with_search("deepseek", "deepseek-v4-pro");
  chat::Request ds;
  chat::Options ds_options;
  ASSERT_TRUE(configure(deepseek, ds, ds_options));
  // Sharing the responses transport with openai does not bring the include field along.
  EXPECT_FALSE(ds_options.extra_body.contains("include"));
}

}  // namespace
}  // namespace kovra::agent_model::hosted
