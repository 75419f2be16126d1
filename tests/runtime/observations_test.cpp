// Observations: one row per observation id; a repeat must carry the same evidence.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/observations.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

TEST(Observations, FirstEvidenceStaysAndConflictsAreRefused) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // Both runs belong to one conversation, so when r-2 repeats the evidence of r-1 the run id is
  // the only difference that can cause the conflict.
  ASSERT_TRUE(db.exec("INSERT INTO conversations VALUES('c','t','x','x',NULL);"
                      "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                      "created_at) VALUES('r-1','c','q1','f','running','p','m','x'),('r-2','c','q2','f','running',"
                      "'p','m','x');"));
  const std::string first =
      R"({"observation_id":"o-1","image_base64":"AAAA","publication_source":"browser","projection":"a"})";
  struct Case {
    const char* run;
    std::string observation;
    std::string error;  // empty: accepted
  };
  // The order matters, because the cases share one database: the first creates the row and the
  // later ones are judged against it. Image, source and run must match, while another projection
  // is accepted. The o-2 cases are refused for a missing part, not for a conflict, as no o-2 row
  // exists.
  const std::vector<Case> cases = {
      {"r-1", first, ""},
      {"r-1", first, ""},
      {"r-1", R"({"observation_id":"o-1","image_base64":"AAAA","publication_source":"browser","projection":"b"})", ""},
      {"r-1", R"({"observation_id":"o-1","image_base64":"BBBB","publication_source":"browser"})",
       std::string(kObservationConflict)},
      {"r-1", R"({"observation_id":"o-1","image_base64":"AAAA","publication_source":"desktop"})",
       std::string(kObservationConflict)},
      {"r-2", first, std::string(kObservationConflict)},
      {"r-1", R"({"image_base64":"AAAA","publication_source":"browser"})", std::string(kObservationIdMissing)},
      {"r-1", R"({"observation_id":"o-2","image_base64":null,"publication_source":"browser"})",
       std::string(kObservationImageMissing)},
      {"r-1", R"({"observation_id":"o-2","image_base64":"AAAA"})", std::string(kObservationSourceMissing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observation);
    // An accepted record is compared as an empty error text.
    auto recorded = record_observation(db, c.run, "c", json::parse(c.observation).value());
    EXPECT_EQ(recorded ? std::string() : recorded.error().message, c.error);
  }
  // One row remains, with the payload of the first case: the accepted repeat with projection "b"
  // did not replace "a", and the refused o-2 observations left nothing behind.
  EXPECT_EQ(rows_of(db, "SELECT id, run_id, payload FROM observations"), Rows{"o-1|r-1|" + first});
}

}  // namespace
}  // namespace kovra::runtime::store
