/*
 * Pins the provider catalogue through tables of rows: which provider and model pairs resolve to
 * which adapter, which endpoints are accepted, which reasoning efforts a model offers, and how a
 * raw model listing becomes one uniform page. The loops compare exact strings, so user-visible
 * error texts, effort order and JSON key order are part of the contract. The closing test also
 * sends requests: it runs a fake provider and a runtime, queues a reply, then blocks on the
 * listing call. A reply has to be queued before the call that consumes it, and rows that fail on
 * their arguments queue none.
 */
#include <gtest/gtest.h>

#include "kovra/agent_model/model_listing.hpp"
#include "kovra/agent_model/provider.hpp"
#include "kovra/agent_model/reasoning.hpp"
#include "kovra/base/async/runtime.hpp"
#include "support/fake_provider.hpp"

namespace kovra::agent_model {
namespace {

using agent_types::settings::ReasoningEffort;
using agent_types::settings::Settings;

// An omitted effort leaves the field empty. That is distinct from ReasoningEffort::none, which is
// a real value that some models list as supported.
Settings settings(std::string provider, std::string model, std::optional<ReasoningEffort> effort = std::nullopt) {
  Settings s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.reasoning_effort = effort;
  return s;
}

TEST(Registry, ProvidersAndModelIdentities) {
  EXPECT_TRUE(provider::supported("openai"));
  // The lookup is exact: a different letter case, an unlisted id and the empty string are all
  // refused.
  for (const char* id : {"OpenAI", "kovra", ""}) EXPECT_FALSE(provider::supported(id)) << id;

  // A row with an adapter must resolve, and its error is then ignored. A row with nullopt must
  // fail with exactly that error text.
  struct Case {
    const char* provider;
    const char* model;
    std::optional<AdapterKind> adapter;
    const char* error;
  };
  // The adapter depends on the model as well as the provider: deepseek leads to openai_resp for
  // deepseek-v4-pro but to its own adapter for deepseek-flash. The blank model is three spaces, so
  // testing for an empty string alone would let it through.
  const std::vector<Case> cases = {
      {"deepseek", "deepseek-v4-pro", AdapterKind::openai_resp, ""},
      {"deepseek", "deepseek-flash", AdapterKind::deepseek, ""},
      {"openrouter", "x-ai/grok-4.5", AdapterKind::open_router, ""},
      {"openai", "   ", std::nullopt, "Hãy chọn model trong Cài đặt."},
      {"Mistral", "m", std::nullopt, "Provider chưa được hỗ trợ."},
  };
  for (const auto& c : cases) {
    auto identity = provider::model(settings(c.provider, c.model));
    if (c.adapter) {
      // ASSERT is needed because the following checks dereference the result. It ends the whole
      // test, so later rows do not run after a failure here.
      ASSERT_TRUE(identity) << c.provider << ": " << identity.error().message;
      EXPECT_EQ(identity->adapter, *c.adapter) << c.provider;
      // The model id comes back unchanged, vendor prefix included, as in "x-ai/grok-4.5".
      EXPECT_EQ(identity->model, c.model);
    } else {
      ASSERT_FALSE(identity) << c.provider;
      EXPECT_EQ(identity.error().message, c.error) << c.provider;
    }
  }
}

TEST(Registry, EndpointOverrides) {
  struct Case {
    const char* endpoint;
    const char* error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"https://user@api.example.com/v1/", "Model endpoint must not embed credentials"},
      {"https://user:pw@api.example.com/v1/", "Model endpoint must not embed credentials"},
      {"ftp://user@api.example.com/v1/", "Model endpoint must be HTTP(S)"},
      {"https://api.example.com/v1", "Model endpoint must end with '/'"},
      {"https://api.example.com/v1/", ""},
      {"http://127.0.0.1:8080/v1/", ""},
      // A key must not cross a network in clear.
      {"http://api.example.com/v1/", "Plain http is only allowed to a loopback address; use https."},
  };
  for (const auto& c : cases) {
    auto client = provider::client_for(crypto::SecretBuffer(std::string_view("k")), std::string(c.endpoint));
    if (*c.error == '\0') {
      ASSERT_TRUE(client) << c.endpoint << ": " << client.error().message;
      // The override must come back verbatim and take priority over any default, even though the
      // provider id and the adapter kind here belong to different providers.
      EXPECT_EQ(client->target("openai", ModelIdentity{AdapterKind::anthropic, "m", false}).endpoint, c.endpoint);
    } else {
      ASSERT_FALSE(client) << c.endpoint;
      EXPECT_EQ(client.error().message, c.error) << c.endpoint;
    }
  }
  // Only the refusal matters for text that is no URL at all; no message is pinned.
  EXPECT_FALSE(provider::client_for(crypto::SecretBuffer(std::string_view("k")), std::string("not a url")));
  // Without an override one client serves several providers, and the endpoint follows the provider
  // id: both targets below use the openai_resp adapter yet get different endpoints.
  auto plain = *provider::client_for(crypto::SecretBuffer(std::string_view("key-1")), std::nullopt);
  const auto v4 = plain.target("deepseek", ModelIdentity{AdapterKind::openai_resp, "deepseek-v4-pro", false});
  EXPECT_EQ(v4.endpoint, provider::kDeepSeekEndpoint);
  EXPECT_EQ(v4.api_key.view(), "key-1");
  EXPECT_EQ(plain.target("openai", ModelIdentity{AdapterKind::openai_resp, "gpt-5.1", false}).endpoint,
            "https://api.openai.com/v1/");
}

// Flattens capabilities into one comparable string: each effort followed by a space, then a bar
// and the default. Efforts low and high with default high give "low high | high", and an empty
// answer gives "| null". The list order is kept, so the tables pin it too.
std::string efforts(const reasoning::Capabilities& c) {
  std::string out;
  for (auto e : c.supported_efforts) out += std::string(agent_types::settings::name(e)) + " ";
  out += "| ";
  out += c.default_effort ? std::string(agent_types::settings::name(*c.default_effort)) : "null";
  return out;
}

TEST(Reasoning, CatalogAnswers) {
  struct Case {
    const char* provider;
    const char* model;
    const char* efforts;
    const char* source_prefix;
  };
  // A numeric suffix is accepted, so gpt-5-2025-08-07 gets a full answer, while gpt-5-preview gets
  // none. In the efforts column a default of "none" is a real effort, whereas "null" means that no
  // default is known. An unknown pair is not an error; it yields an empty list and a source that
  // says so.
  const std::vector<Case> cases = {
      {"openai", "gpt-5.1", "none low medium high | none", "https://"},
      {"openai", "gpt-5-2025-08-07", "minimal low medium high | medium", "https://"},
      {"openai", "gpt-5-mini-2025", "minimal low medium high | medium", "https://"},
      {"openai", "gpt-5-preview", "| null", "unknown_or_adapter_unsupported"},
      {"anthropic", "claude-opus-4-5", "low medium high | high", "https://"},
      {"openrouter", "anthropic/claude-opus-4.5", "low medium high | high", "openrouter_vendor_policy:https://"},
      {"openrouter", "x-ai/grok-4.5", "low medium high | high", "openrouter_vendor_policy:"},
      {"openrouter", "groq/qwen/qwen3.8-27b", "none low medium high | null", "openrouter_vendor_policy:"},
      {"openrouter", "openrouter/auto", "| null", "unknown_or_adapter_unsupported"},
      {"groq", "openai/gpt-oss-20b", "low medium high | null", "https://"},
      {"kovra", "gpt-5.1", "| null", "unknown_or_adapter_unsupported"},
  };
  for (const auto& c : cases) {
    const auto caps = reasoning::capabilities(c.provider, c.model);
    EXPECT_EQ(efforts(caps), c.efforts) << c.provider << " " << c.model;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. A source without the prefix gives npos and fails.
    EXPECT_EQ(caps.source.rfind(c.source_prefix, 0), 0u) << c.provider << " " << c.model << ": " << caps.source;
  }

  // The entry is the provider's own catalogue record for the model. An empty source means that the
  // row leaves the source unchecked.
  struct Meta {
    const char* provider;
    const char* model;
    const char* entry;
    const char* efforts;
    const char* source;
  };
  // For openrouter, a parameter list without reasoning removes the efforts, while a missing list
  // keeps the catalogue answer. For deepseek, the levels low and high gain "none" in front. The
  // list with medium and no default level is refused whole, so low is not kept either. Levels
  // offered for an unknown model are ignored.
  const std::vector<Meta> metas = {
      {"openrouter", "x-ai/grok-4.5", R"({"supported_parameters":["tools"]})", "| null", ""},
      {"openrouter", "x-ai/grok-4.5", R"({})", "low medium high | high", ""},
      {"deepseek", "deepseek-flash", R"({"effort":{"supported_levels":["low","high"],"default_level":"high"}})",
       "none low high | high", "provider_model_catalog"},
      {"deepseek", "deepseek-flash", R"({"effort":{"supported_levels":["low","medium"]}})", "| null",
       "provider_levels_require_adapter_update"},
      {"deepseek", "deepseek-other", R"({"effort":{"supported_levels":["low"]}})", "| null",
       "unknown_or_adapter_unsupported"},
  };
  for (const auto& m : metas) {
    const auto caps = reasoning::model_metadata(m.provider, m.model, *json::parse(m.entry));
    EXPECT_EQ(efforts(caps), m.efforts) << m.entry;
    if (*m.source) {
      EXPECT_EQ(caps.source, m.source) << m.entry;
    }
  }
}

TEST(Reasoning, OptionsAndSummarySettings) {
  // xhigh is not among the low, medium and high that this model lists, so the request is refused
  // rather than lowered to the nearest level.
  EXPECT_EQ(reasoning::options(settings("anthropic", "claude-opus-4-5", ReasoningEffort::xhigh)).error().message,
            reasoning::kUnsupportedEffort);
  // An unknown provider and model are no error as long as no effort is requested.
  EXPECT_TRUE(reasoning::options(settings("unknown", "model")));
  EXPECT_EQ(reasoning::options(settings("openai", "gpt-5.1", ReasoningEffort::high))->reasoning_effort, "high");

  Settings gpt = settings("openai", "gpt-5.1", ReasoningEffort::high);
  // Web search is switched on first so that the check below proves it was removed and not merely
  // never set.
  gpt.web_search.emplace();
  const Settings summary = reasoning::summary_settings(gpt);
  // gpt-5.1 lists "none", so the summary drops from high to none. The Claude model further down
  // has no such level and keeps its high.
  EXPECT_EQ(summary.reasoning_effort, ReasoningEffort::none);
  EXPECT_FALSE(summary.web_search);
  EXPECT_EQ(
      reasoning::summary_settings(settings("anthropic", "claude-opus-4-5", ReasoningEffort::high)).reasoning_effort,
      ReasoningEffort::high);
}

TEST(ModelListing, PagesAreNormalised) {
  // The page column holds either the compact JSON or the error text. context_window is written as
  // null when unknown, while max_output_tokens, supports_vision and supports_tools are left out
  // altogether.
  struct Case {
    const char* provider;
    const char* body;
    const char* page;  // compact page, or the error text
  };
  // In the gemini row the "models/" prefix is stripped, aqa moves ahead of gemini-3-pro-preview
  // although it arrives second, and its zero output limit is dropped without falling back to
  // top_provider. The openrouter row uses the id as name and skips the entry whose id is a number.
  // In the anthropic row an explicit image_input of false beats the architecture list. A string id
  // of an unsupported form fails the whole page, and so does has_more without a usable cursor.
  const std::vector<Case> cases = {
      {"gemini",
       R"({"models":[{"name":"models/gemini-3-pro-preview","displayName":"Gemini 3 Pro","inputTokenLimit":1048576,)"
       R"("outputTokenLimit":65536},{"name":"models/aqa","outputTokenLimit":0,)"
       R"("top_provider":{"max_completion_tokens":5}}],"nextPageToken":"tok"})",
       R"({"models":[{"id":"aqa","name":"aqa","context_window":null,"supported_efforts":[],"default_effort":null,)"
       R"("reasoning_source":"unknown_or_adapter_unsupported"},{"id":"gemini-3-pro-preview","name":"Gemini 3 Pro",)"
       R"("context_window":1048576,"supported_efforts":["low","high"],"default_effort":"high",)"
       R"("reasoning_source":"https://ai.google.dev/gemini-api/docs/thinking","max_output_tokens":65536}],)"
       R"("source":"provider","has_more":true,"next_cursor":"tok"})"},
      {"openrouter",
       R"({"data":[{"id":"x-ai/grok-4.5","name":"Grok","context_length":256000,)"
       R"("top_provider":{"max_completion_tokens":8000},"architecture":{"input_modalities":["text","image"]},)"
       R"("supported_parameters":["tools","reasoning_effort"]},{"id":7}]})",
       R"({"models":[{"id":"x-ai/grok-4.5","name":"x-ai/grok-4.5","context_window":256000,"supported_efforts":["low",)"
       R"("medium","high"],"default_effort":"high",)"
       R"("reasoning_source":"openrouter_vendor_policy:https://docs.x.ai/docs/guides/reasoning",)"
       R"("max_output_tokens":8000,"supports_vision":true,"supports_tools":true}],"source":"provider",)"
       R"("has_more":false,"next_cursor":null})"},
      {"anthropic",
       R"({"data":[{"id":"claude-opus-4-5","display_name":"Claude Opus 4.5",)"
       R"("capabilities":{"image_input":{"supported":false}},"architecture":{"input_modalities":["image"]}}],)"
       R"("has_more":true,"last_id":"claude-opus-4-5"})",
       R"({"models":[{"id":"claude-opus-4-5","name":"Claude Opus 4.5","context_window":null,)"
       R"("supported_efforts":["low","medium","high"],"default_effort":"high",)"
       R"("reasoning_source":"https://docs.claude.com/en/docs/build-with-claude/effort","supports_vision":false}],)"
       R"("source":"provider","has_more":true,"next_cursor":"claude-opus-4-5"})"},
      {"anthropic", R"({"data":[],"has_more":true})", "Provider báo thêm model nhưng không cung cấp cursor hợp lệ."},
      {"openai", R"({"data":[],"has_more":true})", "Provider báo thêm model nhưng không cung cấp cursor hợp lệ."},
      {"openai", R"({"data":[{"id":"ft:gpt::x"}]})", "Catalog có model ID chưa hỗ trợ; danh sách chưa đầy đủ."},
      {"openai", R"({"models":[]})", "Provider trả về danh sách không hợp lệ."},
      {"gemini", R"({"models":[],"has_more":true})", "Provider báo thêm model nhưng không cung cấp cursor hợp lệ."},
  };
  for (const auto& c : cases) {
    auto page = provider::parse_models(c.provider, *json::parse(c.body));
    // Success and failure fold into one string, so an unexpected error shows its message in the
    // mismatch.
    EXPECT_EQ(page ? json::to_string(*page) : page.error().message, c.page) << c.provider << " " << c.body;
  }
  // The URL already has a query, so the cursor is joined with an ampersand. Its own ampersand
  // becomes %26, as it would otherwise start a new parameter, and the space becomes a plus.
  EXPECT_EQ(*provider::page_url("https://h.example/v1beta/models?pageSize=1000", "pageToken", std::string("a b&c")),
            "https://h.example/v1beta/models?pageSize=1000&pageToken=a+b%26c");
}

TEST(ModelListing, RequestsAndTheirFailures) {
  testing::FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  // block_on waits for the result, so the key parameter stays alive for the whole call. The base
  // URL passed last sends the request to the fake provider.
  auto list = [&](std::string id, std::optional<std::string> cursor, std::string key = "sk-1") {
    return runtime.block_on(provider::list_models(std::move(id), crypto::SecretBuffer(std::string_view(key)),
                                                  std::move(cursor), {}, provider.base_url()));
  };
  provider.push(testing::FakeReply::text(200, R"({"data":[],"has_more":false})"));
  ASSERT_TRUE(list("anthropic", std::string("claude-x")));
  auto request = provider.requests().back();
  EXPECT_EQ(request.target, "/v1/models?limit=100&after_id=claude-x");
  EXPECT_EQ(request.headers.at("x-api-key"), "sk-1");
  EXPECT_EQ(request.headers.at("anthropic-version"), "2023-06-01");

  // The reply is empty for rows whose error comes from the arguments alone.
  struct Case {
    const char* provider;
    std::optional<std::string> cursor;
    std::optional<testing::FakeReply> reply;
    const char* error;
  };
  // The body is two bytes but the header declares 2000001, so the declared length alone must be
  // enough to refuse it.
  testing::FakeReply huge = testing::FakeReply::text(200, "{}");
  huge.headers = {{"Content-Type", "application/json"}, {"Content-Length", "2000001"}};
  // No Content-Length is set here and the body really holds 2000001 bytes. Both oversized replies
  // must end in the same message.
  testing::FakeReply streamed_huge;
  streamed_huge.headers = {{"Content-Type", "application/json"}};
  streamed_huge.body.push_back({std::chrono::milliseconds(0), std::string(2000001, ' ')});
  // An empty cursor is reported as invalid even for a provider without paging, while a non-empty
  // one gets the paging message. The 302 is reported like the 401 and not followed.
  const std::vector<Case> cases = {
      {"openai", std::string(""), std::nullopt, "Curseur model không hợp lệ."},
      {"openai", std::string("c"), std::nullopt, "Provider không hỗ trợ phân trang này."},
      {"bedrock", std::nullopt, std::nullopt, "Provider không hợp lệ."},
      {"openai", std::nullopt, testing::FakeReply::text(401, "{}"),
       "Provider chưa cho phép lấy model (HTTP 401). Kiểm tra API key và quyền của tài khoản."},
      {"openai", std::nullopt, testing::FakeReply::text(302, ""),
       "Provider chưa cho phép lấy model (HTTP 302). Kiểm tra API key và quyền của tài khoản."},
      {"openai", std::nullopt, huge, "Danh sách model vượt giới hạn."},
      {"openai", std::nullopt, streamed_huge, "Danh sách model vượt giới hạn."},
      {"openai", std::nullopt, testing::FakeReply::text(200, "not json"), "Danh sách model không hợp lệ."},
  };
  for (const auto& c : cases) {
    if (c.reply) provider.push(*c.reply);
    auto page = list(c.provider, c.cursor);
    ASSERT_FALSE(page) << c.error;
    EXPECT_EQ(page.error().message, c.error);
  }
  // An empty key has its own message, and no reply is queued for it.
  EXPECT_EQ(list("openai", std::nullopt, "").error().message, "Thêm API key để lấy danh sách model.");
}

}  // namespace
}  // namespace kovra::agent_model
