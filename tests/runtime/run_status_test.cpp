// The live-status lists that queries paste into `status IN …` against the statuses themselves:
// a status added to one and not the other would make runs invisible to some "is it still going"
// checks and not to others.

#include <gtest/gtest.h>

#include <string>

#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/submission_status.hpp"

namespace kovra::runtime::store {
namespace {

// The texts are what rows already hold; a change here is a change of stored data.
static_assert(kLiveRunStatuses == "('running','waiting_approval','waiting_user','waiting_runtime')");
static_assert(kOpenSubmissionStatusList == "('received','preparing','queued','running')");

TEST(RunStatusList, HoldsExactlyTheStatusesThatHaveNotEnded) {
  const std::string list(kLiveRunStatuses);
  // Every enumerator, the last one being `interrupted`.
  for (int n = 0; n <= static_cast<int>(RunStatus::interrupted); ++n) {
    const auto status = static_cast<RunStatus>(n);
    const std::string text(run_status_text(status));
    const bool listed = list.find("'" + text + "'") != std::string::npos;
    EXPECT_EQ(listed, !run_ended(status)) << text;
    EXPECT_EQ(parse_run_status(text), status) << text;
  }
  EXPECT_EQ(std::string(kEndedRunStatuses), "('completed','failed','cancelled','interrupted')");
  EXPECT_FALSE(parse_run_status("Running"));
  EXPECT_FALSE(run_ended(std::string_view("no such status")));
}

// The narrower sets some checks use must stay inside the live set: a part that names an ended
// status would hold a conversation or a project for a run that is over.
TEST(RunStatusList, TheBusyAndWaitingSetsAreLiveStatuses) {
  for (const auto status : kBusyRunStatusSet) EXPECT_TRUE(run_live(status)) << run_status_text(status);
  for (const auto status : kWaitingRunStatusSet) EXPECT_TRUE(run_live(status)) << run_status_text(status);
  EXPECT_EQ(std::string(kBusyRunStatuses), "('running','waiting_approval','waiting_user')");
  EXPECT_EQ(std::string(kWaitingRunStatuses), "('waiting_approval','waiting_user')");
}

TEST(SubmissionStatusList, HoldsTheOpenStatusesAndEveryTextReadsBack) {
  const std::string list(kOpenSubmissionStatusList);
  for (int n = 0; n <= static_cast<int>(SubmissionStatus::interrupted); ++n) {
    const auto status = static_cast<SubmissionStatus>(n);
    const std::string text(submission_status_text(status));
    EXPECT_EQ(list.find("'" + text + "'") != std::string::npos, submission_open(status)) << text;
    EXPECT_EQ(parse_submission_status(text), status) << text;
  }
  EXPECT_FALSE(parse_submission_status(""));
  // A run holds only open submissions; a person cancels none that a run holds or that completed.
  for (const auto status : kRunHeldSubmissionStatusSet) EXPECT_TRUE(submission_open(status));
  for (const auto status : kCancellableSubmissionStatusSet) {
    EXPECT_FALSE(status_in(kRunHeldSubmissionStatusSet, status)) << submission_status_text(status);
    EXPECT_NE(status, SubmissionStatus::completed);
  }
}

}  // namespace
}  // namespace kovra::runtime::store
