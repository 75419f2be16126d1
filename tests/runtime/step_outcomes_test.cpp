// What the model reads for each way a surface can answer an observation or a batch.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/step_outcomes.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace device_error = tools_common::device_error;

// Sets only the family, the name and an object schema without properties; every other field keeps
// its default.
tools::ToolSpec spec_of(tools::ToolFamily family, std::string name) {
  tools::ToolSpec spec;
  spec.family = family;
  spec.name = std::move(name);
  spec.schema = json::Object{{"type", "object"}};
  return spec;
}

TEST(StepOutcomes, EachAnswerOfASurfaceHasItsFixedOutcome) {
  const auto action = spec_of(tools::ToolFamily::DesktopAction, "desktop_action");
  const auto observe = spec_of(tools::ToolFamily::DesktopObserve, "desktop_observe");
  // `spec` points at the two specs declared above, which outlive the list. `answer` is moved out
  // when the case runs, so each case is good for one call.
  struct Case {
    const char* name;
    const tools::ToolSpec* spec;
    bool observation;
    Result<json::Value> answer;
    // Members the model must read, "" for an error answered as the call's error.
    std::string outcome;
    json::Object members;
    std::string instruction_start;
    bool tool_outcome;  // went through the tool's own outcome (it stamps `tool_version`)
  };
  // Two cases share this error to show the split by kind: a batch hands it back untouched, while
  // an observation turns it into a failed record.
  const Error capture_gone = Error::coded("capture_exited", "The capture program has exited.");
  std::vector<Case> cases;
  cases.push_back({"a result", &observe, true, json::Value(json::Object{{"url", "u"}, {"outcome", "succeeded"}}),
                   "succeeded", json::Object{{"url", "u"}}, "", true});
  cases.push_back({"an action refused before dispatch", &action, false,
                   device_error::Rejected{"The target moved."}.error(), "rejected",
                   json::Object{{"status", "rejected"}, {"error", "The target moved."}, {"executed", false},
                                {"retry_requires_observation", true}},
                   "This action was rejected before input dispatch.", false});
  cases.push_back({"an observation refused", &observe, true,
                   device_error::ObservationRejected{"crop_unavailable", "No such crop."}.error(), "rejected",
                   json::Object{{"status", "rejected"}, {"code", "crop_unavailable"}, {"reason", "No such crop."},
                                {"executed", false}, {"dispatched_steps", 0}, {"retry_requires_observation", true}},
                   "Inspect a fresh authorized observation", true});
  // The read did run, so `executed` is true while `input_dispatched` is false; in both refusals
  // above `executed` is false.
  cases.push_back({"a read-only observation failed", &observe, true,
                   device_error::ObservationFailed{"desktop", "No display."}.error(), "failed",
                   json::Object{{"status", "failed"}, {"code", "desktop_observation_failed"}, {"source", "desktop"},
                                {"reason", "No display."}, {"executed", true}, {"input_dispatched", false}},
                   "This read-only observation failed.", false});
  cases.push_back({"any other error of a batch", &action, false, capture_gone, "", {}, "", false});
  // The error's own code `capture_exited` is not the record's code: the model reads the general
  // `observation_failed`, with the source that was passed to `failure_outcome`.
  cases.push_back({"any other error of an observation", &observe, true, capture_gone, "failed",
                   json::Object{{"status", "failed"}, {"code", "observation_failed"}, {"source", "desktop"}},
                   "Check the live device readiness.", false});
  for (auto& c : cases) {
    auto record = failure_outcome(*c.spec, c.observation, "desktop", std::move(c.answer));
    // An empty expected outcome means there is no record to inspect: code and message must come
    // back exactly as given, and the checks below, which read the record, are skipped.
    if (c.outcome.empty()) {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error().code, "capture_exited") << c.name;
      EXPECT_EQ(record.error().message, "The capture program has exited.") << c.name;
      continue;
    }
    ASSERT_TRUE(record) << c.name << ": " << record.error().message;
    EXPECT_EQ(agent_core::name(record->outcome), c.outcome) << c.name;
    const auto& data = record->data.as_object();
    EXPECT_EQ(data.at("outcome"), json::Value(c.outcome)) << c.name;
    // Only the listed members are compared, so extra ones in the data go unnoticed; for the first
    // case that is just `url`.
    for (const auto& member : c.members)
      EXPECT_EQ(data.at(member.key()), member.value()) << c.name << " " << member.key();
    if (!c.instruction_start.empty()) {
      // Position 0 makes this a prefix check, so the instruction may go on past the quoted start.
      EXPECT_EQ(data.at("instruction").as_string().find(c.instruction_start), 0u) << c.name;
    }
    EXPECT_EQ(data.contains("tool_version"), c.tool_outcome) << c.name;
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
