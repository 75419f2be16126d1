#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_types::settings {
namespace {

constexpr const char* kHalfWindow = "Ngân sách output phải nhỏ hơn một nửa context window.";
constexpr const char* kMinimumRange = "Ngân sách ngữ cảnh tối thiểu phải từ 4.096 đến 10.000.000 token.";
constexpr const char* kMinimumAboveWindow =
    "Giới hạn ngữ cảnh của model thấp hơn ngân sách tối thiểu đã đặt; chọn model có giới hạn lớn hơn hoặc "
    "điều chỉnh mức tối thiểu.";
constexpr const char* kOutput = "Ngân sách output không hợp lệ.";
constexpr const char* kModel = "Model không hợp lệ.";
constexpr const char* kLocale = "Ngôn ngữ không hợp lệ.";
constexpr const char* kAccount = "Tài khoản nhà cung cấp không hợp lệ.";

TEST(Settings, DefaultsAreValidAndWrittenAsNineMembers) {
  Settings s;
  EXPECT_TRUE(s.validate());
  EXPECT_EQ(
      s.to_json(),
      R"({"reasoning_effort":null,"provider":"openai","model":"","locale":"vi","context_window":null,)"
      R"("minimum_context_window":null,"max_output_tokens":8192,"supports_tools":false,"supports_vision":false})");
  EXPECT_EQ(json::to_string(s.to_value()), s.to_json());
}

TEST(Settings, FullRecordRoundTrips) {
  Settings s;
  s.reasoning_effort = ReasoningEffort::xhigh;
  s.web_search = hosted::WebSearchOptions{{"docs.rs"}, {}, 5u};
  s.image_generation = hosted::ImageGenerationOptions{};
  s.image_generation->model = "img";
  s.provider = "gateway";
  s.model = "m:1";
  s.locale = "en";
  s.max_iterations = 5;
  s.context_window = 200000;
  s.minimum_context_window = 100000;
  s.max_output_tokens = 16000;
  s.supports_tools = true;
  s.provider_account = "acct::1";
  const std::string text = s.to_json();
  EXPECT_EQ(
      text,
      R"({"reasoning_effort":"xhigh","web_search":{"allowed_domains":["docs.rs"],"blocked_domains":[],"max_uses":5},)"
      R"("image_generation":{"model":"img","size":"auto","quality":"auto","output_format":"png","action":"auto"},)"
      R"("provider":"gateway","model":"m:1","locale":"en","max_iterations":5,"context_window":200000,)"
      R"("minimum_context_window":100000,"max_output_tokens":16000,"supports_tools":true,"supports_vision":false,)"
      R"("provider_account":"acct::1"})");
  auto back = Settings::from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(s.validate());
  auto from_value = Settings::from_value(s.to_value());
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, s);
}

TEST(Settings, Reader) {
  auto minimal = Settings::from_json(R"({"provider":"openai","model":"m","locale":"en"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->max_output_tokens, 8192u);
  EXPECT_EQ(minimal->max_iterations, 0u);
  EXPECT_FALSE(minimal->reasoning_effort);
  EXPECT_TRUE(minimal->validate());

  auto nulls = Settings::from_json(
      R"({"provider":"p","model":"m","locale":"vi","context_window":null,"reasoning_effort":null,"web_search":null,)"
      R"("provider_account":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->context_window);
  EXPECT_FALSE(nulls->web_search);

  auto array = Settings::from_json(R"([null,null,null,"p","m","en",3])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->max_iterations, 3u);
  EXPECT_EQ(array->max_output_tokens, 8192u);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"provider":"openai","model":"m","locale":"en","temperature":1})",
       "unknown field `temperature`, expected one of `reasoning_effort`, `web_search`, `image_generation`, "
       "`provider`, `model`, `locale`, `max_iterations`, `context_window`, `minimum_context_window`, "
       "`max_output_tokens`, `supports_tools`, `supports_vision`, `provider_account` at $"},
      {R"({"provider":"openai","model":"m"})", "missing field `locale` at $"},
      {R"({"provider":"openai","model":"m","locale":"en","max_output_tokens":null})",
       "invalid type: null, expected u32 at $.max_output_tokens"},
      {R"({"provider":null,"model":"m","locale":"en"})", "invalid type: null, expected a string at $.provider"},
      {R"({"provider":"p","model":"m","locale":"en","reasoning_effort":"High"})",
       "unknown variant `High`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max` at "
       "$.reasoning_effort"},
      {R"({"provider":"p","model":"m","locale":"en","locale":"vi"})", "duplicate field `locale` at $"},
      {R"({"provider":"p","model":"m","locale":"en","web_search":{"max_uses":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at $.web_search.max_uses"},
      {R"([null,null,null,"p","m"])", "invalid length 5, expected struct Settings with 13 elements at $"},
      {R"([null,null,null,"p","m","en",0,null,null,8192,false,false,null,1])",
       "invalid length 14, expected fewer elements in array at $"},
      {"true", "invalid type: boolean `true`, expected struct Settings at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Settings::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Settings, ValidateReportsTheFirstFailingTest) {
  struct Case {
    const char* name;
    void (*edit)(Settings&);
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {"web search first", [](Settings& s) { s.web_search = hosted::WebSearchOptions{{}, {}, 0u}; s.model = "a::b"; },
       "web_search_invalid_limit"},
      {"web search before image generation",
       [](Settings& s) {
         s.web_search = hosted::WebSearchOptions{{"a b"}, {}, {}};
         s.image_generation = hosted::ImageGenerationOptions{};
       },
       "web_search_invalid_domain"},
      {"image generation before model",
       [](Settings& s) { s.image_generation = hosted::ImageGenerationOptions{}; s.model = "a::b"; },
       "image_generation_invalid_model"},
      {"double colon", [](Settings& s) { s.model = "org::model"; }, kModel},
      {"single colons", [](Settings& s) { s.model = "a:b:c"; }, nullptr},
      {"128 bytes", [](Settings& s) { s.model = std::string(128, 'm'); }, nullptr},
      {"129 bytes", [](Settings& s) { s.model = std::string(129, 'm'); }, kModel},
      {"bytes, not characters",
       [](Settings& s) {
         s.model.clear();
         for (int i = 0; i < 65; ++i) s.model += "é";
       },
       kModel},
      {"tab", [](Settings& s) { s.model = "a\tb"; }, kModel},
      {"DEL", [](Settings& s) { s.model = "a\x7f"; }, kModel},
      {"U+0085", [](Settings& s) { s.model = "a\u0085b"; }, kModel},
      {"U+00A0 is no control", [](Settings& s) { s.model = "a\u00a0b"; }, nullptr},
      {"non-ASCII letters", [](Settings& s) { s.model = "mô-hình"; }, nullptr},
      {"model before locale", [](Settings& s) { s.model = "a::b"; s.locale = "fr"; }, kModel},
      {"upper-case locale", [](Settings& s) { s.locale = "VI"; }, kLocale},
      {"locale with blank", [](Settings& s) { s.locale = "en "; }, kLocale},
      {"window 8192, output 4096", [](Settings& s) { s.context_window = 8192; s.max_output_tokens = 4096; },
       kHalfWindow},
      {"window 8192, output 4095", [](Settings& s) { s.context_window = 8192; s.max_output_tokens = 4095; },
       nullptr},
      {"window 8191 halves down", [](Settings& s) { s.context_window = 8191; s.max_output_tokens = 4095; },
       kHalfWindow},
      {"window 8191, output 4094", [](Settings& s) { s.context_window = 8191; s.max_output_tokens = 4094; },
       nullptr},
      {"window 4095", [](Settings& s) { s.context_window = 4095; s.max_output_tokens = 256; }, kHalfWindow},
      {"window 4096", [](Settings& s) { s.context_window = 4096; s.max_output_tokens = 256; }, nullptr},
      {"window 10000000", [](Settings& s) { s.context_window = 10000000; }, nullptr},
      {"window 10000001", [](Settings& s) { s.context_window = 10000001; }, kHalfWindow},
      {"window 300 before output", [](Settings& s) { s.context_window = 300; s.max_output_tokens = 255; },
       kHalfWindow},
      {"minimum without window", [](Settings& s) { s.minimum_context_window = 4096; }, kMinimumAboveWindow},
      {"minimum 4000 without window", [](Settings& s) { s.minimum_context_window = 4000; }, kMinimumRange},
      {"minimum 10000001", [](Settings& s) { s.minimum_context_window = 10000001; }, kMinimumRange},
      {"minimum above window",
       [](Settings& s) { s.context_window = 20000; s.minimum_context_window = 20001; }, kMinimumAboveWindow},
      {"minimum equal to window",
       [](Settings& s) { s.context_window = 20000; s.minimum_context_window = 20000; }, nullptr},
      {"minimum before output",
       [](Settings& s) { s.minimum_context_window = 1; s.max_output_tokens = 1; }, kMinimumRange},
      {"output 255", [](Settings& s) { s.max_output_tokens = 255; }, kOutput},
      {"output 255 with window 8192", [](Settings& s) { s.context_window = 8192; s.max_output_tokens = 255; },
       kOutput},
      {"output 256", [](Settings& s) { s.max_output_tokens = 256; }, nullptr},
      {"output 1000000", [](Settings& s) { s.max_output_tokens = 1000000; }, nullptr},
      {"output 1000001", [](Settings& s) { s.max_output_tokens = 1000001; }, kOutput},
      {"output before account", [](Settings& s) { s.max_output_tokens = 1; s.provider_account = ""; }, kOutput},
      {"empty account", [](Settings& s) { s.provider_account = ""; }, kAccount},
      {"account with double colon", [](Settings& s) { s.provider_account = "org::team"; }, nullptr},
      {"128-byte account", [](Settings& s) { s.provider_account = std::string(128, 'a'); }, nullptr},
      {"129-byte account", [](Settings& s) { s.provider_account = std::string(129, 'a'); }, kAccount},
      {"account with line feed", [](Settings& s) { s.provider_account = "a\n"; }, kAccount},
      {"provider and iterations are not checked", [](Settings& s) { s.provider = ""; s.max_iterations = 99999; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.edit(s);
    const Settings before = s;
    auto r = s.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(s, before);
  }
}

}  // namespace
}  // namespace kovra::agent_types::settings
