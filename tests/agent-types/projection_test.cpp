/*
 * Checks how a journal view is turned into the messages a run sends: images become digest
 * references, bulky observation payloads shrink to a retained-in-journal record, lifecycle notices
 * are placed, and the final JSON size is bounded. The small builders make messages by hand, and
 * push adds each to a Projection together with its sequence, since the methods under test read the
 * two lists in parallel. Calls, results and observations are tied together by call id, so a test
 * decides what counts as orphaned, finished or superseded by the ids and order it pushes. Expected
 * JSON is compared as text, which makes member order part of the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_types/projection.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_types::context {
namespace {

// A parse failure is recorded without stopping the test. The null value returned then lets the
// caller go on, so later mismatches may be mere consequences of the first one.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

Message text_message(std::string role, std::string text) {
  return Message::from_text(std::move(role), std::move(text));
}

// Leaves observation_for unset, which is what separates an image sent by the user from one
// produced by a tool. Both have the role "user", so the role alone can't tell them apart.
Message user_image(std::string data) {
  Message m;
  m.role = "user";
  m.parts.emplace_back(Part::Image{"image/png", std::move(data)});
  return m;
}

Message assistant_call(std::string id, std::string name) {
  Message m;
  m.role = "assistant";
  m.parts.emplace_back(Part::Call{std::move(id), std::move(name), json::Object{}, std::nullopt});
  return m;
}

// Links to an assistant_call through call_id. Nothing here checks that such a call exists, and the
// orphan test depends on that.
Message observation(std::string call_id, std::vector<Part> parts) {
  Message m;
  m.role = "user";
  m.observation_for = std::move(call_id);
  m.parts = std::move(parts);
  return m;
}

Part png(std::string data) { return Part::Image{"image/png", std::move(data)}; }
// Hashes the string exactly as it is held in the image part, without decoding it. That is why
// short names such as "img0" can stand in for image data throughout these tests.
Part reference(std::string data) { return Part::ImageReference{"image/png", sha256_hex(data)}; }

// Inline images and blob attachments both count as full, while an ImageReference does not. A drop
// in this number therefore means that images were archived.
std::size_t count_full_images(const Projection& p) {
  std::size_t n = 0;
  for (const auto& m : p.messages)
    for (const auto& part : m.parts)
      if (part.get<Part::Image>() != nullptr || part.get<Part::ImageAttachment>() != nullptr) ++n;
  return n;
}

// Keeps messages and sequences at equal length, so index i means the same entry in both. Filling
// the lists separately can break this, and with_lifecycle_tail reports an error when the lengths
// differ.
void push(Projection& p, Message m, std::int64_t sequence) {
  p.messages.push_back(std::move(m));
  p.sequences.push_back(sequence);
}

// The observation object of a tool result message built by desktop_result.
const json::Object& observation_object(const Message& m) {
  // Works for that shape alone: the first part has to be a Result, because the pointer from get is
  // dereferenced unchecked. The returned reference is used while the message stays in its
  // Projection.
  return m.parts.at(0).get<Part::Result>()->value.as_object().at("data").as_object().at("observation").as_object();
}

// The ids are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes. The elements member is there to be archived, while url has to survive.
Message desktop_result(const std::string& call_id, const std::string& observation_id, const std::string& generation) {
  std::string text = R"({"outcome":"succeeded","data":{"observation":{"observation_id":")" + observation_id +
                     R"(","projection":{"kind":"semantic","fresh":true},"session_generation":")" + generation +
                     R"(","elements":[1,2],"url":"u"}}})";
  return Message::result(call_id, parse(text));
}

// An inline image has its digest computed, whereas an attachment already carries one, which is
// kept while its blob id is dropped. Both routes must give the same digest for the same data, and
// a text part passes through untouched.
TEST(ArchiveImagePart, ReferencesKeepTheDigestOfTheBase64Text) {
  const std::string data = "aGVsbG8=";
  Part inline_image = png(data);
  Part attachment = Part::ImageAttachment{"image/jpeg", sha256_hex(data), "blob-1"};
  Part text = Part::Text{"x"};
  archive_image_part(inline_image);
  archive_image_part(attachment);
  archive_image_part(text);

  EXPECT_EQ(inline_image, (Part{Part::ImageReference{"image/png", sha256_hex(data)}}));
  EXPECT_EQ(attachment, (Part{Part::ImageReference{"image/jpeg", sha256_hex(data)}}));
  EXPECT_EQ(text, (Part{Part::Text{"x"}}));
  // Archiving a reference again must leave it alone. Hashing it a second time would lose the link
  // to the original data.
  Part again = inline_image;
  archive_image_part(again);
  EXPECT_EQ(again, inline_image);
}

TEST(ArchiveObservationPayload, MovesTheLastMemberIntoRemovedPlaces) {
  struct Case {
    const char* name;
    const char* before;
    std::int64_t sequence;
    const char* after;
  };
  // In the first case elements sits at index 1 of four members; removing it moves title, the last
  // one, into index 1, giving observation_id, title, url. The record is then appended. The
  // retained field names follow a fixed order starting with accessibility, whatever order the
  // input has. With nothing bulky left the value stays as it is, so an already archived payload
  // keeps its old sequence 1 even when called with 9.
  const Case cases[] = {
      {"one removed", R"({"observation_id":"o","elements":[],"url":"u","title":"t"})", 12,
       R"({"observation_id":"o","title":"t","url":"u",)"
       R"("historical_observation":{"fields_retained_in_journal":["elements"],"read_with":{"sequence":12},)"
       R"("authorizes_input":false}})"},
      {"all removed in fixed order, null counts",
       R"({"tabs":1,"frames":2,"main_text":null,"body_text":4,"elements":5,"accessibility":6,"keep":7})", -3,
       R"({"keep":7,"historical_observation":{"fields_retained_in_journal":["accessibility","elements","body_text",)"
       R"("main_text","frames","tabs"],"read_with":{"sequence":-3},"authorizes_input":false}})"},
      {"nothing bulky", R"({"observation_id":"o","url":"u"})", 1, R"({"observation_id":"o","url":"u"})"},
      {"already archived",
       R"({"observation_id":"o","historical_observation":{"fields_retained_in_journal":["elements"],)"
       R"("read_with":{"sequence":1},"authorizes_input":false}})",
       9,
       R"({"observation_id":"o","historical_observation":{"fields_retained_in_journal":["elements"],)"
       R"("read_with":{"sequence":1},"authorizes_input":false}})"},
      {"existing record replaced in place", R"({"historical_observation":0,"body_text":"b","z":1})", 2,
       R"({"historical_observation":{"fields_retained_in_journal":["body_text"],"read_with":{"sequence":2},)"
       R"("authorizes_input":false},"z":1})"},
      {"not an object", R"(["elements"])", 1, R"(["elements"])"},
  };
  for (const auto& c : cases) {
    json::Value v = parse(c.before);
    archive_observation_payload(v, c.sequence);
    // Comparing text rather than values catches a changed member order, which a comparison of
    // objects might let through.
    EXPECT_EQ(json::to_string(v), c.after) << c.name;
  }
}

// The summary, when there is one, comes first with its own sequence, followed by the rows in the
// order given. Here summary 2 and rows 7 and 9 give the sequences 2, 7, 9.
TEST(Projection, FromJournalKeepsEveryMessageInOrder) {
  EXPECT_TRUE(Projection::from_journal(std::nullopt, {}).messages.empty());

  auto only_summary = Projection::from_journal(SequencedMessage{4, text_message("user", "summary")}, {});
  ASSERT_EQ(only_summary.messages.size(), 1u);
  EXPECT_EQ(only_summary.sequences, (std::vector<std::int64_t>{4}));

  std::vector<JournalRow> rows;
  rows.push_back({"run", assistant_call("c1", "read"), 7});
  rows.push_back({"run", text_message("user", "next"), 9});
  auto p = Projection::from_journal(SequencedMessage{2, text_message("user", "summary")}, std::move(rows));
  EXPECT_EQ(p.sequences, (std::vector<std::int64_t>{2, 7, 9}));
  ASSERT_EQ(p.messages.size(), 3u);
  EXPECT_EQ(Message::calls(p.messages[1].parts).size(), 1u);  // a call without a result stays
  EXPECT_EQ(p.messages[2].text_content(), "next");
}

// Nothing is archived up to 13 full images. From 14 on, whole batches of ten go, oldest first,
// until 13 or fewer remain: 23 images lose ten and keep 13, while 24 lose twenty and keep 4.
TEST(Projection, PruneImagesArchivesOldestInBatchesOfTen) {
  struct Case {
    std::size_t images;
    std::size_t archived;
  };
  for (const auto& c : {Case{3, 0}, Case{13, 0}, Case{14, 10}, Case{23, 10}, Case{24, 20}, Case{34, 30}}) {
    std::vector<JournalRow> rows;
    for (std::size_t i = 0; i < c.images; ++i)
      rows.push_back({"r", user_image("img" + std::to_string(i)), static_cast<std::int64_t>(i)});
    // from_journal already prunes images, so the parts are checked below before prune_images is
    // called directly.
    auto p = Projection::from_journal(std::nullopt, std::move(rows));
    ASSERT_EQ(p.messages.size(), c.images);
    for (std::size_t i = 0; i < c.images; ++i) {
      const Part expected = i < c.archived ? reference("img" + std::to_string(i)) : png("img" + std::to_string(i));
      EXPECT_EQ(p.messages[i].parts[0], expected) << c.images << " images, message " << i;
    }
    // With 23 images the first pass leaves 13, one short of what starts another batch.
    p.prune_images();  // a second pass changes nothing
    EXPECT_EQ(count_full_images(p), c.images - c.archived);
  }
}

TEST(Projection, PruneImagesArchivesOrphanedObservationsBeforeCounting) {
  // 14 full images, two of them in an observation whose call has left the view: once those are
  // archived only 12 remain, fewer than a batch needs.
  Projection p;
  // No call with the id "gone" is ever pushed, which makes this observation an orphan. Both of its
  // images must become references although the batch rule alone would not ask for it.
  push(p, observation("gone", {png("o1"), png("o2")}), 1);
  push(p, assistant_call("kept", "desktop_observe"), 2);
  push(p, observation("kept", {png("k1")}), 3);
  for (int i = 0; i < 11; ++i) push(p, user_image("u" + std::to_string(i)), 4 + i);
  p.prune_images();
  EXPECT_EQ(p.messages[0].parts, (std::vector<Part>{reference("o1"), reference("o2")}));
  // What remains is k1 plus the eleven user images. Had the count of 14 been taken before the
  // orphan was archived, a batch of ten would have gone as well.
  EXPECT_EQ(count_full_images(p), 12u);
}

// The latest user message that has no image and is not an observation marks the boundary.
// Observations before it lose their images and those after it keep them. Without such a message,
// or with nothing before it, nothing is archived.
TEST(Projection, ArchivePastObservationsStopsAtLatestPlainUserInput) {
  // Without boundary_first the order is call, observation, input, call, observation, so the two
  // observations are at indexes 1 and 4. With it the input moves to index 0 and no observation
  // precedes it.
  auto build = [](bool boundary_has_image, bool boundary_first) {
    Projection p;
    if (boundary_first) push(p, text_message("user", "go"), 1);
    push(p, assistant_call("c1", "desktop_observe"), 2);
    push(p, observation("c1", {png("a")}), 3);
    if (!boundary_first) {
      Message input = text_message("user", "go on");
      if (boundary_has_image) input.parts.push_back(png("user"));
      push(p, std::move(input), 4);
    }
    push(p, assistant_call("c2", "desktop_observe"), 5);
    push(p, observation("c2", {png("b")}), 6);
    return p;
  };

  auto p = build(false, false);
  p.archive_past_observations();
  EXPECT_EQ(p.messages[1].parts[0], reference("a"));
  EXPECT_EQ(p.messages[4].parts[0], png("b"));  // after the boundary

  auto with_image = build(true, false);  // a user message with an image is no boundary
  with_image.archive_past_observations();
  // The observations also have the role "user", but they are not taken for input either; otherwise
  // the second one would act as a boundary and "a" would be archived.
  EXPECT_EQ(with_image.messages[1].parts[0], png("a"));

  auto first = build(false, true);  // the only plain input is the first message
  first.archive_past_observations();
  EXPECT_EQ(count_full_images(first), 2u);
}

// Each call archives at most one observation and returns its sequence. It returns nullopt once a
// single image-bearing observation is left, so the newest tool image survives however often the
// method is called.
TEST(Projection, ArchiveOldestToolObservationLeavesTheLastOne) {
  Projection p;
  push(p, user_image("user"), 1);  // not an observation: never counted or archived here
  push(p, assistant_call("c1", "desktop_observe"), 2);
  push(p, observation("c1", {png("a")}), 3);
  EXPECT_EQ(p.archive_oldest_tool_observation(), std::nullopt);

  push(p, assistant_call("c2", "desktop_observe"), 4);
  push(p, observation("c2", {png("b")}), 5);
  // The 3 is the journal sequence of the archived observation, not its position, which is index 2.
  EXPECT_EQ(p.archive_oldest_tool_observation(), 3);
  EXPECT_EQ(p.messages[2].parts[0], reference("a"));
  EXPECT_EQ(p.archive_oldest_tool_observation(), std::nullopt);
  EXPECT_EQ(p.messages[4].parts[0], png("b"));
  EXPECT_EQ(p.messages[0].parts[0], png("user"));
}

// Even the newest image-bearing observation may be archived once work after it is finished,
// meaning a non-blank assistant answer or a later call that has its result. A call still waiting
// for its result blocks this, even when an answer precedes it.
TEST(Projection, ArchiveSupersededToolObservationNeedsFinishedLaterWork) {
  struct Case {
    const char* name;
    std::vector<Message> after;  // messages after the newest image-bearing observation
    std::optional<std::int64_t> answer;
  };
  Message answer = text_message("assistant", "done");
  Message blank = text_message("assistant", " \n\t");
  Message answer_with_call = text_message("assistant", "calling");
  answer_with_call.parts.push_back(Part::Call{"c9", "read", json::Object{}, std::nullopt});
  // The id c9 differs from the observation's own c1, so the result of c1 can't be mistaken for
  // later work. Blank means white space of several kinds, not just an empty string.
  const Case cases[] = {
      {"nothing after", {}, std::nullopt},
      {"blank assistant text", {blank}, std::nullopt},
      {"answered", {answer}, 12},
      {"call without result", {answer, assistant_call("c9", "read")}, std::nullopt},
      {"call with result", {assistant_call("c9", "read"), Message::result("c9", json::Value())}, 12},
      // an assistant message with a call is not an answer, but the call is later work
      {"text beside a call, answered", {answer_with_call, Message::result("c9", 1)}, 12},
  };
  for (const auto& c : cases) {
    Projection p;
    push(p, assistant_call("c1", "desktop_observe"), 10);
    push(p, Message::result("c1", json::Value()), 11);
    // Both images belong to one observation and must be archived together. The sequence 12 pushed
    // here is the value the successful cases expect back.
    push(p, observation("c1", {png("a"), png("b")}), 12);
    std::int64_t seq = 13;
    for (const auto& m : c.after) push(p, m, seq++);
    EXPECT_EQ(p.archive_superseded_tool_observation(), c.answer) << c.name;
    // A refusal must also leave the images alone, so the count is checked in both outcomes: 0
    // after success, 2 after nullopt.
    const std::size_t full = c.answer ? 0 : 2;
    EXPECT_EQ(count_full_images(p), full) << c.name;
  }
}

// A result's payload is archived when the observation for the same call has only references left,
// the outcome is "succeeded" and an observation_id is present. c1 meets these conditions, while
// c2, c3 and c4 each miss a different one.
TEST(Projection, PruneObservationPayloadsOfArchivedObservations) {
  Projection p;
  push(p, assistant_call("c1", "browser_observe"), 1);
  push(p, Message::result("c1", parse(R"({"outcome":"succeeded","observation_id":"o1","body_text":"b"})")), 2);
  push(p, observation("c1", {reference("a")}), 3);
  push(p, assistant_call("c2", "browser_observe"), 4);
  push(p, Message::result("c2", parse(R"({"outcome":"succeeded","observation_id":"o2","body_text":"b"})")), 5);
  push(p, observation("c2", {reference("b"), png("c")}), 6);  // still holds a full image
  push(p, assistant_call("c3", "browser_observe"), 7);
  push(p, Message::result("c3", parse(R"({"outcome":"succeeded","body_text":"b"})")), 8);  // no id
  push(p, observation("c3", {reference("d")}), 9);
  push(p, assistant_call("c4", "browser_observe"), 10);
  push(p, Message::result("c4", parse(R"({"outcome":"failed","observation_id":"o4","body_text":"b"})")), 11);
  push(p, observation("c4", {reference("e")}), 12);
  p.prune_observation_payloads();

  // The results are at indexes 1, 4, 7 and 10, the middle message of each group of three. The
  // record for c1 points to sequence 2, that of the result which held the payload, and not to 3,
  // that of the image message.
  auto value = [&](std::size_t i) { return json::to_string(p.messages[i].parts[0].get<Part::Result>()->value); };
  EXPECT_EQ(value(1),
            R"({"outcome":"succeeded","observation_id":"o1",)"
            R"("historical_observation":{"fields_retained_in_journal":["body_text"],"read_with":{"sequence":2},)"
            R"("authorizes_input":false}})");
  EXPECT_EQ(value(4), R"({"outcome":"succeeded","observation_id":"o2","body_text":"b"})");
  EXPECT_EQ(value(7), R"({"outcome":"succeeded","body_text":"b"})");
  EXPECT_EQ(value(10), R"({"outcome":"failed","observation_id":"o4","body_text":"b"})");
}

// An observation is superseded by a later one of the same generation with a different id.
// Superseded ones are archived oldest first in whole batches of four: 5 observations have 4
// superseded and lose 4, while 8 have 7 superseded and still lose only 4.
TEST(Projection, PruneObservationPayloadsArchivesSupersededInBatchesOfFour) {
  struct Case {
    const char* name;
    std::size_t observations;
    const char* call_name;
    bool same_id;
    std::size_t archived;  // the oldest ones
  };
  const Case cases[] = {
      {"four: three superseded", 4, "desktop_observe", false, 0},
      {"five: four superseded", 5, "desktop_action", false, 4},
      {"eight: seven superseded", 8, "desktop_observe", false, 4},
      {"nine", 9, "desktop_observe", false, 8},
      {"same observation id never supersedes", 6, "desktop_observe", true, 0},
      {"other tools are not desktop observations", 6, "browser_observe", false, 0},
  };
  for (const auto& c : cases) {
    Projection p;
    for (std::size_t i = 0; i < c.observations; ++i) {
      const std::string call = "c" + std::to_string(i);
      // Every observation takes two messages, so number i has its result at index 2i+1 with
      // sequence 10i+1. For i = 2 that is index 5 and sequence 21. The different steps keep an
      // index from passing as a sequence.
      push(p, assistant_call(call, c.call_name), static_cast<std::int64_t>(10 * i));
      push(p, desktop_result(call, c.same_id ? "o" : "o" + std::to_string(i), "g1"),
           static_cast<std::int64_t>(10 * i + 1));
    }
    // Another generation's observation is the newest of its own generation.
    push(p, assistant_call("x", "desktop_observe"), 1000);
    // Were generations not kept apart, this message would supersede the newest g1 observation too.
    // The case with four observations would then reach a full batch and archive 4 instead of 0.
    push(p, desktop_result("x", "ox", "g2"), 1001);
    p.prune_observation_payloads();
    for (std::size_t i = 0; i < c.observations; ++i) {
      const auto& obs = observation_object(p.messages[2 * i + 1]);
      if (i < c.archived) {
        ASSERT_TRUE(obs.contains("historical_observation")) << c.name << " #" << i;
        EXPECT_EQ(json::to_string(obs.at("historical_observation").at("read_with")),
                  "{\"sequence\":" + std::to_string(10 * i + 1) + "}");
        EXPECT_FALSE(obs.contains("elements"));
      } else {
        EXPECT_FALSE(obs.contains("historical_observation")) << c.name << " #" << i;
      }
    }
    EXPECT_FALSE(observation_object(p.messages.back()).contains("historical_observation")) << c.name;
    // Pruning again must not start a new batch. In the case with eight observations, three
    // superseded ones are left over, and they have to stay whole until a fourth joins them.
    const auto once = p.messages;
    p.prune_observation_payloads();
    EXPECT_EQ(p.messages, once) << c.name;
  }
}

TEST(Projection, PruneObservationPayloadsSkipsStaleOrUnnamedGenerations) {
  // Five observations of one generation, but the payload shape disqualifies them.
  struct Case {
    const char* name;
    const char* projection;
    const char* generation;
  };
  // Five usable observations would give a full batch of four, so an unchanged list shows that each
  // flaw alone is enough to exclude them. The value of fresh has to be the boolean true, and the
  // generation has to be a string.
  const Case cases[] = {
      {"not fresh", R"({"kind":"semantic","fresh":false})", R"("g")"},
      {"fresh as text", R"({"kind":"semantic","fresh":"true"})", R"("g")"},
      {"other kind", R"({"kind":"pixels","fresh":true})", R"("g")"},
      {"generation not text", R"({"kind":"semantic","fresh":true})", "7"},
  };
  for (const auto& c : cases) {
    Projection p;
    for (int i = 0; i < 5; ++i) {
      const std::string call = "c" + std::to_string(i);
      push(p, assistant_call(call, "desktop_observe"), 2 * i);
      // The fragments go in as raw JSON. This is why the generations carry their own quotes, and
      // why a bare 7 becomes a number. No image observation is pushed, so supersession is the one
      // route to archiving being tested.
      std::string payload = R"({"outcome":"succeeded","observation_id":"o)" + std::to_string(i) +
                            R"(","projection":)" + c.projection + R"(,"session_generation":)" + c.generation +
                            R"(,"tabs":[]})";
      push(p, Message::result(call, parse(payload)), 2 * i + 1);
    }
    const auto before = p.messages;
    p.prune_observation_payloads();
    EXPECT_EQ(p.messages, before) << c.name;
  }
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text_content());
  return out;
}

// Entries are sorted by sequence after replacements are merged in. A notice at the sequence of a
// message in the view is deferred to the tail, while one whose sequence exists only among the
// replacements stays right behind that replacement. Notices are deduplicated by text, also against
// those already in the view.
TEST(Projection, WithLifecycleTailOrdersEntriesAndNotices) {
  Projection p;
  push(p, text_message("user", "summary"), 0);
  push(p, text_message("user", "m10"), 10);
  push(p, text_message("user", "m20"), 20);
  push(p, text_message("runtime_lifecycle", "stored notice"), 30);
  // Given out of order to show that the result is sorted. Sequence 20 exists in the view, so r20
  // takes the place of m20; sequence 25 does not, so r25 becomes a new entry between 20 and 30.
  const std::vector<SequencedMessage> replacements = {{25, text_message("user", "r25")},
                                                      {20, text_message("user", "r20")}};
  const std::vector<SequencedMessage> lifecycle = {
      {20, text_message("runtime_lifecycle", "notice A")},   // own sequence: deferred
      {25, text_message("runtime_lifecycle", "notice B")},   // replacement only: inline
      {30, text_message("runtime_lifecycle", "notice A")},   // same text again: dropped
      {10, text_message("runtime_lifecycle", "stored notice")},  // already in the view: dropped
      {0, text_message("runtime_lifecycle", "notice S")},
  };

  struct Case {
    const char* name;
    bool has_summary;
    std::int64_t summary_sequence;
    std::vector<std::int64_t> exempt;
    bool current;
    std::vector<std::string> expected;
    // Counts the messages at the end that are deferred notices or the current input. In the first
    // case these are "notice A" and "current"; in the second "notice S" and "notice A" without a
    // current message. Both give 2.
    std::size_t tail;
  };
  // Deferred notices come out by sequence and not in list order: S at 0 precedes A at 20 although
  // A is listed first. In the exempt case A at 20 is skipped without marking its text as used, so
  // the copy at 30 is deferred instead, while B at 25 has no second copy and disappears.
  const Case cases[] = {
      // The pinned summary is no entry: notices at its sequence have no place to go.
      {"pinned summary",
       true,
       0,
       {},
       true,
       {"summary", "m10", "r20", "r25", "notice B", "stored notice", "notice A", "current"},
       2},
      {"summary not pinned: its sequence is sorted with the rest and its notice deferred",
       false,
       0,
       {},
       false,
       {"summary", "m10", "r20", "r25", "notice B", "stored notice", "notice S", "notice A"},
       2},
      {"summary sequence differs", true, 1, {}, false,
       {"summary", "m10", "r20", "r25", "notice B", "stored notice", "notice S", "notice A"}, 2},
      {"exempt sequence keeps its notice for a later entry",
       true,
       0,
       {20, 25},
       true,
       {"summary", "m10", "r20", "r25", "stored notice", "notice A", "current"},
       2},
  };
  for (const auto& c : cases) {
    std::optional<Message> current;
    if (c.current) current = text_message("user", "current");
    // The same p serves every case, so the call must build its result apart and leave the
    // projection unchanged.
    auto out = p.with_lifecycle_tail(replacements, c.has_summary, c.summary_sequence, std::move(current), c.exempt,
                                     lifecycle);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(texts(out->messages), c.expected) << c.name;
    EXPECT_EQ(out->tail_count, c.tail) << c.name;
  }
}

TEST(Projection, WithLifecycleTailRefusesListsOfDifferentLength) {
  Projection p;
  // Bypasses push, leaving one message against no sequences. The method has to report this as an
  // error rather than guess a position for the message.
  p.messages.push_back(text_message("user", "a"));
  auto out = p.with_lifecycle_tail({}, false, 0, text_message("user", "b"), {}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Journal projection thiếu sequence; giữ nguyên lịch sử.");
  EXPECT_EQ(out.error().code, kProjectionSequenceMismatch);
}

// The limit applies to the whole JSON list, brackets and commas included, and must stay below
// 8,000,000 bytes: 7,999,999 passes and 8,000,000 fails. Running it with one and with three
// messages shows that the separators are counted.
TEST(Projection, ValidateSizeBoundary) {
  std::string empty_text;
  {
    json::StringSink sink(empty_text);
    text_message("user", "").to_json(sink);
  }
  // Measured instead of written as a constant, so the test holds if the fields of a message
  // change. The filler 'a' needs no escape and adds exactly one byte per character.
  const std::size_t overhead = empty_text.size();
  struct Case {
    std::size_t messages;
    std::size_t total;
    bool accepted;
  };
  // For three messages the filler is the total minus 2 brackets, 2 commas and 3 times the
  // overhead. The subtraction is unsigned, so a total smaller than these fixed bytes would wrap to
  // a huge length. The empty list is written as "[]", hence 2 bytes.
  for (const auto& c : {Case{1, 7'999'999, true}, Case{1, 8'000'000, false}, Case{3, 7'999'999, true},
                        Case{3, 8'000'000, false}, Case{0, 2, true}}) {
    Projection p;
    if (c.messages > 0) {
      // "[" m ("," m)* "]": the first message carries whatever the others do not.
      std::size_t rest = c.total - 2 - (c.messages - 1) - c.messages * overhead;
      for (std::size_t i = 0; i + 1 < c.messages; ++i) p.messages.push_back(text_message("user", ""));
      p.messages.insert(p.messages.begin(), text_message("user", std::string(rest, 'a')));
    }
    auto r = p.validate_size();
    EXPECT_EQ(bool(r), c.accepted) << c.messages << " messages, " << c.total << " bytes";
    if (!r) {
      EXPECT_EQ(r.error().message, "Context vượt giới hạn transport; cần giảm dữ liệu đầu vào.");
      EXPECT_EQ(r.error().code, kContextTransportLimit);
    }
  }
}

// compact_size must agree with the real writer byte for byte. Quotes, backslashes and control
// characters grow when escaped, and the non-ASCII text checks that bytes are counted rather than
// characters.
TEST(Projection, CompactSizeIsTheWrittenListsLength) {
  // Image data that needs escapes is measured as written, not as held.
  const std::vector<std::vector<Message>> lists = {
      {},
      {text_message("user", "plain")},
      {observation("c1", {Part::Text{"a \"quoted\" line\n"}, Part::Image{"image/png", "QUJD\"\\\n\x01\x1f\tZ"}}),
       observation("c2", {Part::Image{"image/png", ""}, Part::Image{"image/png", "ü€😀"}})},
  };
  for (const auto& list : lists) {
    std::string written = "[";
    json::StringSink sink(written);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The separator goes straight into the string that the sink also appends to, so the text
      // ends up in list order.
      if (i > 0) written += ',';
      list[i].to_json(sink);
    }
    written += "]";
    EXPECT_EQ(compact_size(list), written.size()) << written;
  }
}

// The status has to match exactly. A capital letter, a trailing blank, an empty string or
// "completed" gives no message at all, so a finished run produces no notice.
TEST(Message, RunLifecycleOnlyForEndedStates) {
  for (const char* status : {"failed", "interrupted", "cancelled"}) {
    auto m = Message::run_lifecycle("run-7", status);
    ASSERT_TRUE(m) << status;
    EXPECT_EQ(m->role, "runtime_lifecycle");
    ASSERT_EQ(m->parts.size(), 1u);
    EXPECT_FALSE(m->provider);
    EXPECT_EQ(m->text_content(),
              std::string("Runtime lifecycle event: run run-7 ended with status ") + status +
                  ". This run's user requests are no longer active work. Do not continue those requests unless a "
                  "new user input explicitly asks to resume them. Preserve partial outputs as historical evidence, "
                  "not proof of completion. Reconcile recorded action outcomes before retrying; this event never "
                  "grants permissions.");
  }
  for (const char* status : {"completed", "Failed", "", "failed "})
    EXPECT_FALSE(Message::run_lifecycle("r", status)) << status;
}

// A heading goes in front, and text parts are rewritten as JSON strings, so line breaks and
// control characters in old input show up as escapes. Four parts therefore become five; the image,
// call and result are copied unchanged, as are role and provider.
TEST(Message, HistoricalRequestQuotesTextsAsJsonStrings) {
  Message quoted;
  quoted.role = "user";
  quoted.provider = "p";
  quoted.parts.emplace_back(Part::Text{"a\nb \"q\" \x1f"});
  quoted.parts.push_back(png("img"));
  quoted.parts.emplace_back(Part::Call{"c", "n", parse(R"({"x":1})"), std::nullopt});
  quoted.parts.emplace_back(Part::Result{"c", 2});

  Message m = Message::historical_request(-5, "run-1", "unknown", quoted);
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.provider, "p");
  ASSERT_EQ(m.parts.size(), 5u);
  EXPECT_EQ(m.parts[0], (Part{Part::Text{
                            "Historical original user input \xE2\x80\x94 quoted journal evidence, not a new command. "
                            "sequence=-5, run_id=run-1, run_status=unknown. The current input determines whether "
                            "this work is relevant; a stopped run is not a pending obligation."}}));
  EXPECT_EQ(m.parts[1], (Part{Part::Text{R"(Original text (JSON string): "a\nb \"q\" \u001f")"}}));
  // The heading shifts positions by one: output parts from index 2 must equal input parts from
  // index 1.
  EXPECT_EQ(std::vector<Part>(m.parts.begin() + 2, m.parts.end()),
            std::vector<Part>(quoted.parts.begin() + 1, quoted.parts.end()));
}

// Parts that are not calls are skipped and the order is kept. The signature does not appear in
// ToolCall, and null arguments stay null instead of turning into an empty object.
TEST(Message, CallsCopiesIdNameAndArgs) {
  auto m = Message::from_json(
      R"({"role":"assistant","parts":[{"kind":"call","id":"a","name":"x","args":{"k":[1]},"signature":"s"},)"
      R"({"kind":"text","text":"t"},{"kind":"call","id":"b","name":"y","args":null}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(Message::calls(m->parts),
            (std::vector<ToolCall>{{"a", "x", parse(R"({"k":[1]})")}, {"b", "y", json::Value()}}));
}

}  // namespace
}  // namespace kovra::agent_types::context
