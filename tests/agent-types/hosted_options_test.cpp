#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_types/hosted_options.hpp"

namespace kovra::agent_types::hosted {
namespace {

std::vector<std::string> domains(std::size_t n, const std::string& domain = "example.com") {
  return std::vector<std::string>(n, domain);
}

TEST(WebSearchOptions, ValidateReportsTheFirstFailingTest) {
  struct Case {
    const char* name;
    WebSearchOptions options;
    const char* code;  // nullptr: passes
  };
  std::vector<std::string> hundred_and_one_with_bad = domains(101);
  hundred_and_one_with_bad[100] = "bad_domain.com";
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"both lists and a zero limit", {{"a.com"}, {"b.com"}, 0u}, "web_search_conflicting_domain_filters"},
      {"limit 100", {{}, {}, 100u}, nullptr},
      {"limit 1", {{}, {}, 1u}, nullptr},
      {"limit 101", {{}, {}, 101u}, "web_search_invalid_limit"},
      {"limit 0", {{}, {}, 0u}, "web_search_invalid_limit"},
      {"limit before domains", {{"a b"}, {}, 0u}, "web_search_invalid_limit"},
      {"253 bytes", {{std::string(253, 'a')}, {}, {}}, nullptr},
      {"254 bytes", {{std::string(254, 'a')}, {}, {}}, "web_search_invalid_domain"},
      {"empty domain", {{""}, {}, {}}, "web_search_invalid_domain"},
      {"scheme", {{"https://example.com"}, {}, {}}, "web_search_invalid_domain"},
      {"path", {{"example.com/docs"}, {}, {}}, "web_search_invalid_domain"},
      {"wildcard", {{"*.example.com"}, {}, {}}, "web_search_invalid_domain"},
      {"underscore", {{"my_host.com"}, {}, {}}, "web_search_invalid_domain"},
      {"blank", {{"example .com"}, {}, {}}, "web_search_invalid_domain"},
      {"port", {{"example.com:80"}, {}, {}}, "web_search_invalid_domain"},
      {"non-ASCII", {{"bücher.de"}, {}, {}}, "web_search_invalid_domain"},
      {"upper case", {{"Example.COM"}, {}, {}}, nullptr},
      {"hyphens and dots only", {{"-.-..-"}, {}, {}}, nullptr},
      {"bad blocked domain", {{}, {"ok.com", "x y"}, {}}, "web_search_invalid_domain"},
      {"100 domains", {domains(100), {}, {}}, nullptr},
      {"101 domains", {{}, domains(101), {}}, "web_search_too_many_domains"},
      {"101 domains, one bad", {hundred_and_one_with_bad, {}, {}}, "web_search_invalid_domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.options.validate();
    if (c.code == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.code);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
}

ImageGenerationOptions image(std::string model = "gpt-image-1") {
  ImageGenerationOptions o;
  o.model = std::move(model);
  return o;
}

TEST(ImageGenerationOptions, ValidateReportsTheFirstFailingTest) {
  struct Case {
    const char* name;
    ImageGenerationOptions options;
    const char* code;
  };
  auto with = [](auto edit) {
    ImageGenerationOptions o = image();
    edit(o);
    return o;
  };
  const Case cases[] = {
      {"defaults", image(), nullptr},
      {"empty model", image(""), "image_generation_invalid_model"},
      {"64-byte model", image(std::string(64, 'm')), nullptr},
      {"65-byte model", image(std::string(65, 'm')), "image_generation_invalid_model"},
      {"model with slash", image("openai/gpt"), "image_generation_invalid_model"},
      {"model with dot and underscore", image("img_v1.5"), nullptr},
      {"bad model before bad size", with([](auto& o) { o.model = "a b"; o.size = "1x1"; }),
       "image_generation_invalid_model"},
      {"256x256", with([](auto& o) { o.size = "256x256"; }), nullptr},
      {"4096x4096", with([](auto& o) { o.size = "4096x4096"; }), nullptr},
      {"plus signs and leading zeros", with([](auto& o) { o.size = "+0256x+1024"; }), nullptr},
      {"not multiples of 16", with([](auto& o) { o.size = "1000x1000"; }), "image_generation_invalid_size"},
      {"width too small", with([](auto& o) { o.size = "240x256"; }), "image_generation_invalid_size"},
      {"width too large", with([](auto& o) { o.size = "4112x256"; }), "image_generation_invalid_size"},
      {"upper-case X", with([](auto& o) { o.size = "256X256"; }), "image_generation_invalid_size"},
      {"missing height", with([](auto& o) { o.size = "256x"; }), "image_generation_invalid_size"},
      {"missing width", with([](auto& o) { o.size = "x256"; }), "image_generation_invalid_size"},
      {"blank", with([](auto& o) { o.size = "256 x256"; }), "image_generation_invalid_size"},
      {"third dimension", with([](auto& o) { o.size = "256x256x256"; }), "image_generation_invalid_size"},
      {"minus sign", with([](auto& o) { o.size = "-256x256"; }), "image_generation_invalid_size"},
      {"sign alone", with([](auto& o) { o.size = "+x256"; }), "image_generation_invalid_size"},
      {"beyond 32 bits", with([](auto& o) { o.size = "4294967552x256"; }), "image_generation_invalid_size"},
      {"AUTO", with([](auto& o) { o.size = "AUTO"; }), "image_generation_invalid_size"},
      {"quality", with([](auto& o) { o.quality = "High"; }), "image_generation_invalid_quality"},
      {"format", with([](auto& o) { o.output_format = "gif"; }), "image_generation_invalid_format"},
      {"action", with([](auto& o) { o.action = "Edit"; }), "image_generation_invalid_action"},
      {"bad action before bad background", with([](auto& o) { o.action = "x"; o.background = "x"; }),
       "image_generation_invalid_action"},
      {"background", with([](auto& o) { o.background = "Opaque"; }), "image_generation_invalid_background"},
      {"opaque", with([](auto& o) { o.background = "opaque"; }), nullptr},
      {"transparent png", with([](auto& o) { o.background = "transparent"; }), nullptr},
      {"transparent webp", with([](auto& o) { o.background = "transparent"; o.output_format = "webp"; }), nullptr},
      {"transparent jpeg", with([](auto& o) { o.background = "transparent"; o.output_format = "jpeg"; }),
       "image_generation_transparent_jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.options.validate();
    if (c.code == nullptr) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.code);
    }
  }
}

TEST(WebSearchOptions, JsonForm) {
  auto empty = WebSearchOptions::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->validate());
  std::string text;
  empty->to_json(text);
  EXPECT_EQ(text, R"({"allowed_domains":[],"blocked_domains":[],"max_uses":null})");

  auto full = WebSearchOptions::from_json(R"({"max_uses":7,"allowed_domains":["b.com","A.com","b.com"]})");
  ASSERT_TRUE(full);
  text.clear();
  full->to_json(text);
  EXPECT_EQ(text, R"({"allowed_domains":["b.com","A.com","b.com"],"blocked_domains":[],"max_uses":7})");
  EXPECT_EQ(json::to_string(full->to_value()), text);

  // Zero and limits above 100 are read and left to the check.
  auto zero = WebSearchOptions::from_json(R"({"max_uses":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->max_uses, 0u);
}

TEST(WebSearchOptions, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"allowed_domains":null})", "invalid type: null, expected a sequence at $.allowed_domains"},
      {R"({"blocked_domains":[1]})", "invalid type: integer `1`, expected a string at $.blocked_domains[0]"},
      {R"({"max_uses":-1})", "invalid value: integer `-1`, expected u32 at $.max_uses"},
      {R"({"max_uses":4294967296})", "invalid value: integer `4294967296`, expected u32 at $.max_uses"},
      {R"({"max_uses":1.0})", "invalid type: floating point `1.0`, expected u32 at $.max_uses"},
      {R"({"max_uses":1e1})", "invalid type: floating point `10.0`, expected u32 at $.max_uses"},
      {R"({"max_uses":1,"max_uses":2})", "duplicate field `max_uses` at $"},
      {R"({"domains":[]})",
       "unknown field `domains`, expected one of `allowed_domains`, `blocked_domains`, `max_uses` at $"},
      {R"("x")", "invalid type: string \"x\", expected struct WebSearchOptions at $"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = WebSearchOptions::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto null_limit = WebSearchOptions::from_json(R"({"max_uses":null})");
  ASSERT_TRUE(null_limit);
  EXPECT_FALSE(null_limit->max_uses);
}

TEST(ImageGenerationOptions, JsonForm) {
  auto only_model = ImageGenerationOptions::from_json(R"({"model":"gpt-image-1"})");
  ASSERT_TRUE(only_model);
  EXPECT_EQ(only_model->size, "auto");
  EXPECT_EQ(only_model->quality, "auto");
  EXPECT_EQ(only_model->output_format, "png");
  EXPECT_FALSE(only_model->background);
  EXPECT_EQ(only_model->action, "auto");
  EXPECT_TRUE(only_model->validate());
  std::string text;
  only_model->to_json(text);
  EXPECT_EQ(text, R"({"model":"gpt-image-1","size":"auto","quality":"auto","output_format":"png","action":"auto"})");

  auto null_background = ImageGenerationOptions::from_json(R"({"background":null,"model":"m"})");
  ASSERT_TRUE(null_background);
  EXPECT_FALSE(null_background->background);

  auto full = ImageGenerationOptions::from_json(
      R"({"action":"edit","background":"opaque","output_format":"webp","quality":"low","size":"512x512","model":"m"})");
  ASSERT_TRUE(full);
  text.clear();
  full->to_json(text);
  EXPECT_EQ(
      text,
      R"({"model":"m","size":"512x512","quality":"low","output_format":"webp","background":"opaque","action":"edit"})");
  EXPECT_EQ(json::to_string(full->to_value()), text);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case refusals[] = {
      {R"({"size":"auto"})", "missing field `model` at $"},
      {R"({"model":"m","size":null})", "invalid type: null, expected a string at $.size"},
      {R"({"model":"m","style":"vivid"})",
       "unknown field `style`, expected one of `model`, `size`, `quality`, `output_format`, `background`, `action` at "
       "$"},
      {"7", "invalid type: integer `7`, expected struct ImageGenerationOptions at $"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    auto r = ImageGenerationOptions::from_json(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace kovra::agent_types::hosted
