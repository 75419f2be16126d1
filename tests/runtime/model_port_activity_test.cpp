// What a streaming model call shows of itself: the activity rows the sink records before each
// event reaches the engine.

#include <gtest/gtest.h>

#include "kovra/runtime/model_port/activity_sink.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::model_port {
namespace {

using namespace testing;
using agent_core::ports::ModelEvent;

// Feeds hand-made model events to the activity sink over a real state database, then reads back
// what was recorded and what was passed on. The sink first writes an activity for the event, where
// one is due, and then calls the forwarding callback, so a failed write keeps the event from the
// callback. The small helpers build the events; each table case gets its own database.
ModelEvent text(std::string t) { return ModelEvent::TextDelta{std::move(t)}; }
ModelEvent search(std::string status, std::vector<std::string> queries) {
  agent_types::hosted::HostedActivity a;
  a.id = "ws_1";
  a.status = std::move(status);
  a.action = "search";
  // Reads the first query before the list is moved from on the next line; swapping the two would
  // read an emptied vector.
  a.query = queries.empty() ? std::nullopt : std::optional<std::string>(queries.front());
  a.queries = std::move(queries);
  return ModelEvent::HostedActivity{std::move(a)};
}
ModelEvent tool() { return ModelEvent::ToolDelta{0, json::Object{}}; }

TEST(ModelPortActivity, StreamEventsBecomeActivities) {
  struct Case {
    const char* name;
    std::vector<ModelEvent> events;
    std::vector<std::string> reports;  // kind|detail
  };
  // In the third case the queries `kovra`, `kovra` and an empty one give the single detail
  // `kovra`. In the last case the tool call adds no report of its own, but the text after it is
  // reported as an answer again.
  const std::vector<Case> cases = {
      {"text answers once", {text("Hi"), text(" there")}, {"answer|<null>"}},
      {"blank text shows nothing and sets no mark", {text("  \n"), text("Hi")}, {"answer|<null>"}},
      {"a search between two texts",
       {text("Hi"), search("completed", {"kovra", "kovra", ""}), text("More")},
       {"answer|<null>", "search|kovra", "answer|<null>"}},
      {"a failed hosted step goes back to thinking", {search("failed", {"q"})}, {"model|<null>"}},
      {"a tool call resets the answer mark", {text("A"), tool(), text("B")}, {"answer|<null>", "answer|<null>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LineCapture lines(dir / "stdout");
    auto store = std::make_shared<store::Store>(open_state(dir / "state.sqlite"));
    // The run must exist before the sink records anything; the test below shows that an unknown
    // run makes the sink fail.
    seed_run(*store);
    auto forwarded = std::make_shared<std::vector<std::string>>();
    auto sink = activity_sink(store::line_jobs(store, {}), "c", "r-1", [forwarded](ModelEvent e) -> Result<void> {
      forwarded->push_back(e.to_json());
      return ok();
    });
    for (const auto& e : c.events) ASSERT_TRUE(sink(e));
    // Every event is passed on, including those that record nothing, such as blank text or a
    // second piece of text.
    EXPECT_EQ(forwarded->size(), c.events.size());
    // Every report is announced, also one that folds into the run's latest row.
    auto locked = lock_for_test(*store);
    // A null detail would turn the whole joined text into NULL in SQL, so it is replaced by
    // `<null>`. Ordering by `sequence` gives the reports in the order they were made.
    EXPECT_EQ(rows_of(locked.connection(),
                      "SELECT json_extract(payload,'$.activity.kind') || '|' || "
                      "COALESCE(json_extract(payload,'$.activity.detail'),'<null>') FROM runtime_events "
                      "WHERE kind='snapshot.changed' ORDER BY sequence"),
              c.reports);
  }
}

TEST(ModelPortActivity, AFailedRecordingStopsTheEvent) {
  TempDir dir;
  LineCapture lines(dir / "stdout");
  auto store = std::make_shared<store::Store>(open_state(dir / "state.sqlite"));
  bool forwarded = false;
  // No such run: the activity row cannot be written.
  auto sink = activity_sink(store::line_jobs(store, {}), "c", "r-unknown", [&](ModelEvent) -> Result<void> {
    forwarded = true;
    return ok();
  });
  // Uses visible text because blank text records nothing and so would not reach the failing write.
  EXPECT_FALSE(sink(text("Hi")));
  EXPECT_FALSE(forwarded);
}

}  // namespace
}  // namespace kovra::runtime::model_port
