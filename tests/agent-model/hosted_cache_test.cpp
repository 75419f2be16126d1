#include <gtest/gtest.h>

#include "kovra/agent_model/hosted_cache.hpp"

namespace kovra::agent_model::hosted {
namespace {

using agent_types::settings::ReasoningEffort;
using agent_types::settings::Settings;

constexpr std::string_view kAnthropic = "https://api.anthropic.com/v1/";

TEST(CapabilityCache, CatalogsFillTheCacheForADay) {
  const auto t0 = CacheClock::now();
  const auto before = CATALOG_GENERATION.load();
  remember_catalog("gemini", "key-a", *json::parse(R"({"data":[{"id":"gemini-3-pro-preview"}]})"), t0);
  EXPECT_EQ(CATALOG_GENERATION.load(), before);

  remember_catalog("anthropic", "key-a", *json::parse(R"({"data":[
      {"id":"claude-sonnet-4-5"},
      {"id":"claude-new","capabilities":{"server_tools":{"web_search":{"supported":true}}}},
      {"id":"claude-sonnet-4-6","capabilities":{"server_tools":{"web_search":{"supported":false}}}},
      {"id":7}]})"), t0);
  EXPECT_EQ(CATALOG_GENERATION.load(), before + 1);
  const auto plain =
      cached_capability("anthropic", "https://api.anthropic.com/v1///", "key-a", "claude-sonnet-4-5", t0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->revision, kNativeSearchRevision);
  const auto enabled = cached_capability("anthropic", kAnthropic, "key-a", "claude-new", t0);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->verified);
  EXPECT_EQ(enabled->revision, std::string(kNativeSearchRevision) + ":provider-metadata");
  const auto disabled = cached_capability("anthropic", kAnthropic, "key-a", "claude-sonnet-4-6", t0);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->failure, "web_search_provider_disabled");
  EXPECT_FALSE(cached_capability("anthropic", kAnthropic, "key-b", "claude-new", t0));  // another key

  const auto almost = t0 + kCapabilityLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(cached_capability("anthropic", kAnthropic, "key-a", "claude-new", almost));
  EXPECT_FALSE(catalog_expired("anthropic", kAnthropic, "key-a", "claude-new", almost));
  const auto day = t0 + kCapabilityLifetime;
  EXPECT_FALSE(cached_capability("anthropic", kAnthropic, "key-a", "claude-new", day));
  EXPECT_TRUE(catalog_expired("anthropic", kAnthropic, "key-a", "claude-new", day));
  EXPECT_FALSE(catalog_expired("anthropic", kAnthropic, "key-a", "never-listed", day));
}

TEST(CapabilityCache, AFullCacheIsEmptiedBeforeTheNextCatalog) {
  json::Array many;
  for (int i = 0; i < 5000; ++i) many.push_back(json::Object{{"id", "m" + std::to_string(i)}});
  remember_catalog("openai", "key-full", json::Object{{"data", many}});
  EXPECT_TRUE(cached_capability("openai", "https://api.openai.com/v1/", "key-full", "m4999"));
  remember_catalog("openai", "key-full", *json::parse(R"({"data":[{"id":"gpt-5"}]})"));
  EXPECT_FALSE(cached_capability("openai", "https://api.openai.com/v1/", "key-full", "m4999"));
  EXPECT_TRUE(cached_capability("openai", "https://api.openai.com/v1/", "key-full", "gpt-5"));
}

Settings search_settings() {
  Settings s;
  s.provider = "openai";
  s.model = "gpt-5";
  s.reasoning_effort = ReasoningEffort::high;
  s.web_search.emplace();
  return s;
}

ExecutionSnapshot snapshot_for(const Settings& s, std::string key) {
  ExecutionSnapshot n;
  n.target_ = ClientTarget{ModelIdentity{AdapterKind::openai_resp, s.model, false}, s.provider,
                           "https://api.openai.com/v1/", crypto::SecretBuffer(std::string_view(key))};
  n.scope = std::string(64, 'a');
  n.capability = capability(s.provider, s.model);
  n.cache_key = cache_key(s.provider, n.target_.endpoint, key, s.model);
  n.generation = CATALOG_GENERATION.load();
  return *ExecutionSnapshot::admit(std::move(n), s);
}

TEST(ExecutionSnapshot, KeysAndMatches) {
  const Settings s = search_settings();
  EXPECT_EQ(*ExecutionSnapshot::key_of(s),
            R"(["openai","gpt-5","high",{"allowed_domains":[],"blocked_domains":[],"max_uses":null},null,null])");
  const ExecutionSnapshot n = snapshot_for(s, "key-snap");
  EXPECT_TRUE(n.matches(s));
  std::vector<Settings> others(4, s);
  others[0].provider_account = "acct";
  others[1].reasoning_effort.reset();
  others[2].web_search->max_uses = 3;
  others[3].web_search.reset();
  for (const auto& o : others) EXPECT_FALSE(n.matches(o)) << *ExecutionSnapshot::key_of(o);

  // Another provider's catalog moves the counter but leaves this entry alone.
  remember_catalog("deepseek", "key-other", *json::parse(R"({"data":[{"id":"deepseek-chat"}]})"));
  EXPECT_TRUE(n.matches(s));
  n.rejected();
  EXPECT_FALSE(n.matches(s));
  const auto refused = cached_capability("openai", "https://api.openai.com/v1", "key-snap", "gpt-5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure, "web_search_provider_rejected");
  EXPECT_EQ(n.target().api_key.view(), "key-snap");

  Settings minimal = s;
  minimal.reasoning_effort = ReasoningEffort::minimal;
  ExecutionSnapshot m;
  m.capability = capability("openai", "gpt-5");
  EXPECT_EQ(ExecutionSnapshot::admit(std::move(m), minimal).error().message, "web_search_effort_unsupported");
}

}  // namespace
}  // namespace kovra::agent_model::hosted
