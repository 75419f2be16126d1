// What a device tool's screenshot becomes before the model sees the result: dropped and marked for
// a model without vision, kept and recorded as an observation of its surface for one with vision,
// never recorded for a tool that observes no surface.

#include <gtest/gtest.h>

#include <string>

#include "kovra/runtime/run_host/observation_images.hpp"

namespace kovra::runtime::run_host {
namespace {

tools::ToolSpec spec_of(tools::ToolFamily family, std::string name) {
  tools::ToolSpec spec;
  spec.family = family;
  spec.name = std::move(name);
  return spec;
}

TEST(ObservationImages, ScreenshotsAreOmittedOrRecordedByVisionAndSurface) {
  const agent_types::ToolImage png{"image/png", "iVBORw0KGgo="};
  // The image flag stands for a screenshot already moved into the result's images; the data may
  // also still hold an image_base64 member, as two cases do with null.
  struct Case {
    const char* name;
    tools::ToolFamily family;
    bool vision;
    std::string data;
    bool image;  // the screenshot was taken out of the data into the result's images
    std::string settled;
    std::string observation;  // empty: nothing recorded
  };
  // Member order is part of the expectation. Removing image_base64 from the second case moves
  // steps to the front, and the omission mark is then appended. In the browser case
  // publication_source is already there, so "x" is overwritten in place and only the image is
  // added at the end; the desktop case has neither and gains both at the end.
  const std::vector<Case> cases{
      {"no vision: the taken screenshot goes, the data says why", tools::ToolFamily::DesktopObserve, false,
       R"({"observation_id":"o1","content_type":"image/png"})", true,
       R"({"observation_id":"o1","content_type":"image/png","image_omitted":"model_does_not_support_vision"})", ""},
      {"no vision: a screenshot left in the data goes, the last member takes its place",
       tools::ToolFamily::BrowserAction, false, R"({"image_base64":null,"observation_id":"o2","steps":[]})", false,
       R"({"steps":[],"observation_id":"o2","image_omitted":"model_does_not_support_vision"})", ""},
      {"vision: the desktop screenshot is recorded, the data unchanged", tools::ToolFamily::DesktopObserve, true,
       R"({"observation_id":"o1","content_type":"image/png"})", true,
       R"({"observation_id":"o1","content_type":"image/png"})",
       R"({"observation_id":"o1","content_type":"image/png","image_base64":"iVBORw0KGgo=",)"
       R"("publication_source":"desktop"})"},
      {"vision: a browser action's screenshot names the browser", tools::ToolFamily::BrowserAction, true,
       R"({"observation_id":"o3","publication_source":"x","completed":true})", true,
       R"({"observation_id":"o3","publication_source":"x","completed":true})",
       R"({"observation_id":"o3","publication_source":"browser","completed":true,"image_base64":"iVBORw0KGgo="})"},
      {"vision: a null screenshot is neither removed nor recorded", tools::ToolFamily::BrowserObserve, true,
       R"({"image_base64":null,"observation_id":"o4"})", false, R"({"image_base64":null,"observation_id":"o4"})",
       ""},
      {"vision: a question to the person is never recorded", tools::ToolFamily::Interaction, true,
       R"({"needs_user":true})", true, R"({"needs_user":true})", ""},
      {"no screenshot: nothing changes", tools::ToolFamily::DesktopAction, false, R"({"completed":true})", false,
       R"({"completed":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The family decides the surface; the name is the same in each case.
    const auto spec = spec_of(c.family, "tool");
    agent_core::ToolResult result;
    result.data = *json::parse(c.data);
    if (c.image) result.images.push_back(png);
    // Has to run first: it changes the result in place, and its return value says whether there is
    // a screenshot left to record.
    const bool left = omit_images(result, c.vision);
    EXPECT_EQ(json::to_string(result.data), c.settled);
    // An image remains only when there was one and the model has vision. The question to the
    // person keeps its image too, though nothing is recorded for it.
    EXPECT_EQ(result.images.empty(), !c.vision || !c.image);
    // An observation that is not made becomes an empty string, so both ways of having none, no
    // screenshot left or no surface observed, compare equal to the empty expectation.
    const auto observation = left ? observation_of(spec, result) : std::nullopt;
    EXPECT_EQ(observation ? json::to_string(*observation) : std::string(), c.observation);
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
