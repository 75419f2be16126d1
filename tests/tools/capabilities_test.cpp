// Surface tools narrowed for a model without vision.

#include <gtest/gtest.h>

#include "kovra/tools/capabilities.hpp"

namespace kovra::tools {
namespace {

// Supplies four small specs, one each for browser observation, desktop observation, desktop action
// and files, and the test checks how registry::adapt_capabilities rewrites them in place. The
// order matters, because the test addresses them by index. Every call builds new specs, so a
// second call serves as the unchanged reference to compare with.
std::vector<ToolSpec> surface_specs() {
  ToolSpec browser;
  browser.family = ToolFamily::BrowserObserve;
  browser.schema =
      json::parse(R"({"type":"object","properties":{"screenshot":{"type":"boolean","description":"d"},"find":{}}})")
          .value();
  ToolSpec observe;
  observe.family = ToolFamily::DesktopObserve;
  observe.description = "full";
  observe.schema =
      json::parse(R"({"type":"object","properties":{"include":{},"region":{},"window":{},"more":{}}})").value();
  ToolSpec act;
  act.family = ToolFamily::DesktopAction;
  act.description = "full";
  act.schema =
      json::parse(R"({"type":"object","properties":{"steps":{"type":"array","items":{"type":"object","properties":)"
                  R"({"kind":{},"x":{},"y":{},"id":{},"from":{},"to":{},"dx":{},"dy":{},"modifiers":{},"text":{}}}},)"
                  R"("observe":{}}})")
          .value();
  ToolSpec files;
  files.family = ToolFamily::Files;
  files.schema = json::parse(R"({"type":"object","properties":{"path":{}}})").value();
  return {browser, observe, act, files};
}

TEST(AdaptCapabilities, WithAndWithoutVision) {
  auto seeing = surface_specs();
  registry::adapt_capabilities(seeing, true);
  // Even with vision the screenshot property is rewritten: it keeps its boolean type and loses its
  // description.
  EXPECT_EQ(json::to_string(seeing[0].schema.at("properties")), R"({"screenshot":{"type":"boolean"},"find":{}})");
  EXPECT_EQ(seeing[1].description, "full");
  EXPECT_EQ(seeing[2].schema, surface_specs()[2].schema);

  auto blind = surface_specs();
  registry::adapt_capabilities(blind, false);
  // The constant false replaces the boolean type, so arguments that ask for a screenshot no longer
  // match the schema.
  EXPECT_EQ(json::to_string(blind[0].schema.at("properties")), R"({"screenshot":{"const":false},"find":{}})");
  // Only "controls" is left to include and region is gone. The order of members changes too: more,
  // the last one, takes the place of the removed region.
  EXPECT_EQ(json::to_string(blind[1].schema.at("properties")),
            R"({"include":{"type":"string","enum":["controls"]},"more":{},"window":{}})");
  EXPECT_EQ(blind[1].description, registry::kTextDesktopObserve);
  const auto& step = blind[2].schema.at("properties").at("steps").at("items").at("properties");
  // Without an image the model has no coordinates to give, so the positional fields go while id
  // and text stay.
  for (const char* gone : {"x", "y", "from", "to", "dx", "dy", "modifiers"})
    EXPECT_FALSE(step.as_object().contains(gone));
  EXPECT_TRUE(step.as_object().contains("id"));
  EXPECT_TRUE(step.as_object().contains("text"));
  EXPECT_EQ(
      json::to_string(step.at("kind")),
      R"({"type":"string","enum":["press","set_text","select","toggle","focus_window","open","type","key","copy",)"
      R"("paste"]})");
  EXPECT_EQ(blind[2].schema.at("properties").at("observe").at("type"), "string");
  EXPECT_EQ(blind[3].schema, surface_specs()[3].schema);

  // Narrowing must be repeatable: a second pass meets schemas whose fields are already removed and
  // has to leave them as they are.
  auto twice = blind;
  registry::adapt_capabilities(twice, false);
  for (std::size_t i = 0; i < twice.size(); ++i) EXPECT_EQ(twice[i].schema, blind[i].schema);
}

}  // namespace
}  // namespace kovra::tools
