/*
 * Runs the search and read tools from start to finish against the fake store and checks their
 * definitions, refusals and results. Fixture::call builds a new tool and invocation for each call,
 * executes it on a small runtime and blocks until the result is there, while the store lives on
 * through the test. Scripted answers therefore go in before a call, and the log and kept arguments
 * are read after it. Results are mostly compared as serialized JSON, so key order is part of what
 * is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "history_fake_store.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::history_tools {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;
using testing::HistoryFakeStore;

json::Value parse_text(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A stand-in for the model-safe projection: providers cleared, images become a note.
Message project(const Message& m) {
  // Starts empty and copies only role and observation_for, so a provider such as the "p" from
  // message_value() comes back as null in the expected results.
  Message out;
  out.role = m.role;
  out.observation_for = m.observation_for;
  for (const auto& part : m.parts) {
    if (part.get<Part::Image>() || part.get<Part::ImageAttachment>() || part.get<Part::ImageReference>()) {
      out.parts.emplace_back(Part::Text{"[image]"});
    } else if (!part.get<Part::Provider>()) {
      out.parts.push_back(part);
    }
  }
  return out;
}

// Serves both as the stored blob and as the expected image data. The inline image in the test
// message carries the same text, so both ways of finding an image must give this value.
constexpr std::string_view kPng = "iVBORw0KGgo=";

// Gives an empty string for an error that is not a refusal, so it cannot match an expected code by
// accident.
std::string refusal_code(const Error& e) {
  auto r = invocation::RejectedBeforeDispatch::from(e);
  return r ? r->code : "";
}

// The store is shared by all calls of one test, so its log grows from call to call and its asked_
// fields show the latest one.
struct Fixture {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<HistoryFakeStore> store = std::make_shared<HistoryFakeStore>();

  Result<ToolResult> call(std::string_view tool, std::string_view arguments,
                          async::CancellationToken token = async::CancellationToken()) {
    // Any name other than kSearchName builds the read tool, but the invocation keeps the name as
    // given. This is how a wrong name reaches the tool's own check.
    HistoryTool object(store, tool == kSearchName, project);
    agent_types::Invocation invocation;
    invocation.id = "inv-1";
    invocation.session_id = "session-1";
    invocation.run_id = "run-1";
    invocation.tool.id = std::string(tool);
    invocation.arguments = parse_text(arguments);
    ports::ExecuteContext context{std::move(token), nullptr, async::OutputGate()};
    // execute is called directly, with no separate schema validation in front, so an argument
    // refusal seen in these tests comes from the tool itself.
    auto task = object.execute(std::move(invocation), std::move(context));
    return runtime.block_on(std::move(task));
  }
};

// ---------------------------------------------------------------------------------------------
// Definitions

TEST(HistoryDefinition, FieldsAndDescriptions) {
  // The flags are search, support for after_sequence and support for action_ref, in that order.
  const auto search = definition(true, false, false);
  const auto read = definition(false, true, true);
  EXPECT_EQ(search.id, "conversation_search");
  EXPECT_EQ(read.id, "conversation_read");
  EXPECT_EQ(search.version, 2u);
  EXPECT_EQ(read.version, 3u);
  // The lengths pin the description texts, so an edit that changes a length has to change these
  // numbers too.
  EXPECT_EQ(search.description.size(), 640u);
  EXPECT_EQ(read.description.size(), 727u);
  for (const auto* d : {&search, &read}) {
    EXPECT_EQ(d->effect, agent_types::Effect::read);
    EXPECT_EQ(d->resources, std::vector<std::string>{"current_conversation"});
    EXPECT_EQ(d->timeout_ms, 30000u);
    EXPECT_FALSE(d->independent_read);
    EXPECT_FALSE(d->namespace_);
    EXPECT_TRUE(d->validate());
  }
  EXPECT_EQ(search.schema, *agent_types::history_schema("ConversationSearchInput"));
  // With both kinds of journal support on, the read schema is the shared one with nothing removed.
  EXPECT_EQ(read.schema, *agent_types::history_schema("ConversationReadInput"));
}

TEST(HistoryDefinition, ReadSelectorsFollowTheJournal) {
  struct Case {
    bool after;
    bool action;
    std::string one_of;
  };
  // Without support a selector must vanish from both oneOf and properties. Left in one of them, it
  // would be offered to the model and then refused, or accepted without being offered.
  const Case cases[] = {
      {false, false, R"([{"required":["sequence"]},{"required":["output_ref"]},{"required":["requests_before"]}])"},
      {false, true,
       R"([{"required":["sequence"]},{"required":["output_ref"]},{"required":["requests_before"]},)"
       R"({"required":["action_ref"]}])"},
  };
  for (const auto& c : cases) {
    const auto schema = definition(false, c.after, c.action).schema.as_object();
    EXPECT_EQ(json::to_string(schema.at("oneOf")), c.one_of);
    EXPECT_EQ(schema.at("properties").as_object().contains("after_sequence"), c.after);
    EXPECT_EQ(schema.at("properties").as_object().contains("action_ref"), c.action);
    // The remaining properties keep their order.
    EXPECT_EQ(schema.at("properties").as_object().begin()->key(), c.after ? "after_sequence" : "output_ref");
  }
}

TEST(HistoryDefinition, SchemasRefuseBadCombinations) {
  struct Case {
    bool search;
    std::string arguments;
    bool valid;
  };
  // Several cases sit on either side of a bound: a search limit of 50 passes and 51 fails, a read
  // limit of 8000 passes and 8001 fails, two neighbors pass and three fail.
  const Case cases[] = {
      {true, R"({"query":"x"})", true},
      {true, R"({"queries":["a","b"],"limit":50})", true},
      {true, R"({"query":"x","queries":["a"]})", false},
      {true, R"({"mode":"terms"})", false},
      {true, R"({"query":"x","limit":51})", false},
      {true, R"({"queries":["a","b","c","d","e"]})", false},
      {false, R"({"sequence":3,"neighbors":2,"include_images":true,"image_index":0})", true},
      {false, R"({"output_ref":"o","json_pointer":"/data","offset":10,"limit":8000})", true},
      {false, R"({"sequence":3,"output_ref":"o"})", false},
      {false, R"({"requests_before":5,"include_images":true})", false},
      {false, R"({"sequence":3,"page_hash":")" + std::string(64, 'a') + R"("})", false},
      {false, R"({"sequence":3,"neighbors":3})", false},
      {false, R"({"output_ref":"o","limit":8001})", false},
      {false, R"({"requests_before":0})", false},
      {false, R"({"output_ref":"o","image_index":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Both support flags are on here, so no case fails merely because the journal lacks a
    // selector.
    EXPECT_EQ(
        static_cast<bool>(invocation::validate_arguments(definition(c.search, true, true), parse_text(c.arguments))),
        c.valid);
  }
  // The selector itself is well formed; it is refused because this definition was built without
  // after_sequence.
  EXPECT_FALSE(invocation::validate_arguments(definition(false, false, false), parse_text(R"({"after_sequence":1})")));
}

// ---------------------------------------------------------------------------------------------
// Tool object and search

TEST(HistoryTool, CancellationAndNamesComeFirst) {
  Fixture f;
  async::CancellationToken cancelled;
  cancelled.cancel();
  // Both the token and the name are bad, and the cancellation is what gets reported, so the token
  // is looked at before the name.
  auto early = f.call("no_such_tool", "{}", cancelled);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "history_cancelled");
  // Wrong case, one letter too many and one too few: the name has to match exactly, not by prefix.
  for (auto name : {"Conversation_search", "conversation_searchx", "conversation_rea"}) {
    auto unknown = f.call(name, "{}");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown history tool");
  }
  EXPECT_TRUE(f.store->calls().empty());
}

TEST(HistoryTool, ArgumentsOfTheWrongShapeAreRefusedBeforeTheJournal) {
  Fixture f;
  // Each tool gets the same list, so it also meets fields that belong to the other one, such as a
  // search called with a sequence.
  for (auto tool : {kSearchName, kReadName}) {
    for (auto arguments : {"null", "[1]", R"({"sequence":"3"})", R"({"query":7})", R"({"sequence":-1})"}) {
      SCOPED_TRACE(arguments);
      auto refused = f.call(tool, arguments);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(invocation::InvalidArguments::from(refused.error()));
    }
  }
  // An empty log shows that the arguments were decoded before the store was asked for anything.
  EXPECT_TRUE(f.store->calls().empty());
}

TEST(HistoryTool, SearchPassesTheJournalAnswerThrough) {
  Fixture f;
  f.store->search_answer = parse_text(R"({"hits":[{"sequence":4}],"coverage":{"complete":true}})");
  // Each field is valid by itself, but query and queries exclude each other, and the tool refuses
  // the pair before it reaches the store.
  auto refused = f.call(kSearchName, R"({"query":"a","queries":["b"]})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(invocation::InvalidArguments::from(refused.error()));
  EXPECT_TRUE(f.store->calls().empty());

  auto found = f.call(kSearchName, R"({"query":"a","cursor":"c-2"})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_json(),
            R"({"outcome":"succeeded","data":{"hits":[{"sequence":4}],"coverage":{"complete":true}},)"
            R"("evidence":{"scope":"current_conversation","historical":true,"authorizes_input":false}})");
  EXPECT_EQ(f.store->asked_search_cursor, "c-2");

  // The store's error must come out with its own code, not turned into a refusal or an argument
  // error.
  f.store->fail.emplace(Error::coded("db", "busy"));
  auto failed = f.call(kSearchName, R"({"query":"a"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "db");
}

TEST(HistoryTool, DefinitionAsksTheJournalEachTime) {
  auto store = std::make_shared<HistoryFakeStore>();
  HistoryTool read(store, false, project);
  // Changed on a live tool: the second definition must follow the new support values, giving three
  // selectors first and five afterwards.
  store->support = {false, false};
  EXPECT_EQ(read.definition().schema.at("oneOf").as_array().size(), 3u);
  store->support = {true, true};
  EXPECT_EQ(read.definition().schema.at("oneOf").as_array().size(), 5u);
  // One question per definition: a cached answer would leave the count lower, and asking
  // separately for each flag would raise it.
  EXPECT_EQ(store->support_calls, 2);
}

TEST(HistoryTool, CancellingTheRunEndsAWaitingRead) {
  Fixture f;
  // Two tokens with separate jobs: release holds the fake read open, run is the one the tool
  // watches. The result can only be a cancellation, since release is still untouched when the call
  // returns.
  async::CancellationToken release;
  f.store->hold_reads = release;
  async::CancellationToken run;
  // Waits for the first log entry before cancelling. The store logs a read before it starts to
  // wait, so the cancellation comes after the read has begun and not before the tool is entered,
  // which another test covers.
  std::thread canceller([&] {
    while (f.store->calls().empty()) std::this_thread::yield();
    run.cancel();
  });
  auto read = f.call(kReadName, R"({"sequence":1})", run);
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "history_cancelled");
  release.cancel();  // the abandoned read ends on its own
  f.runtime.join();
}

// ---------------------------------------------------------------------------------------------
// Requests road

Message user_text(std::string text) { return Message::from_text("user", std::move(text)); }

TEST(ConversationRead, RequestPages) {
  Fixture f;
  // Each request is given as run id, message and sequence, newest first, and the answer keeps that
  // order.
  f.store->requests = ports::RequestSourcePage{
      {{"run-9", user_text("newest"), 30}, {"run-4", user_text("older"), 12}}, std::nullopt};
  // run-4 is left out on purpose; a run without a known state is listed as "unknown" and does not
  // fail the page.
  f.store->states = {{"run-9", "completed"}};
  auto page = f.call(kReadName, R"({"requests_before":31,"limit":3})");
  ASSERT_TRUE(page);
  EXPECT_EQ(
      page->to_json(),
      R"({"outcome":"succeeded","data":{"entries":[)"
      R"({"sequence":30,"run_id":"run-9","run_status":"completed","message":{"role":"user","provider":null,)"
      R"("parts":[{"kind":"text","text":"newest"}]},"read_with":{"sequence":30}},)"
      R"({"sequence":12,"run_id":"run-4","run_status":"unknown","message":{"role":"user","provider":null,)"
      R"("parts":[{"kind":"text","text":"older"}]},"read_with":{"sequence":12}}],)"
      R"("next_before":12,"historical":true,"source":"original_user_journal","semantic_completion":"not_inferred"},)"
      R"("evidence":{"scope":"current_conversation","authorizes_input":false}})");
  // The cursor and the limit of 3 reach the store unchanged, and the run states are asked for once
  // with the run ids in page order.
  EXPECT_EQ(f.store->asked_cursor, 31);
  EXPECT_EQ(f.store->asked_page, 3u);
  EXPECT_EQ(f.store->asked_runs, (std::vector<std::string>{"run-9", "run-4"}));

  // The page size is 16 both when the limit is above it, here 100, and when no limit is given.
  for (auto arguments : {R"({"requests_before":31,"limit":100})", R"({"requests_before":31})"}) {
    ASSERT_TRUE(f.call(kReadName, arguments));
    EXPECT_EQ(f.store->asked_page, 16u);
  }

  // next_before comes from the last listed entry, not from the second member of the store's page.
  // The page above held nullopt there and still gave 12; this one holds 40 but has no entries, so
  // the result is null.
  f.store->requests = ports::RequestSourcePage{{}, 40};
  auto empty = f.call(kReadName, R"({"requests_before":31})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.at("next_before").is_null());
}

TEST(ConversationRead, RequestRefusals) {
  Fixture f;
  // This is 2^63, one more than a signed 64-bit integer can hold, so it is refused as a cursor and
  // not wrapped to a negative number.
  auto huge = f.call(kReadName, R"({"requests_before":9223372036854775808})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Invalid request cursor");
  // The largest signed 64-bit value is still a valid cursor. It gets as far as the store, where no
  // page is set, and so fails for a different reason.
  auto unsupported = f.call(kReadName, R"({"requests_before":9223372036854775807})");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "This host does not support original request paging");
}

// ---------------------------------------------------------------------------------------------
// Read road

json::Value message_value(std::string_view parts) {
  return parse_text(std::string(R"({"role":"user","provider":"p","parts":[)") + std::string(parts) + "]}");
}

TEST(ConversationRead, ExactEntryWithImages) {
  Fixture f;
  const std::string attachment = std::string(kPng);
  // The digest in the message below is taken over this stored text as it is, without decoding it
  // first.
  f.store->outputs["blob-1"] = attachment;
  f.store->answer = [&](const json::Value&) -> Result<json::Value> {
    json::Object a;
    a["sequence"] = 5;
    // One text part and three kinds of image: inline data, a stored attachment, and a reference
    // that has only a digest. Image indexes count image parts alone, so these are 0, 1 and 2
    // although the parts sit at positions 1, 2 and 3.
    a["message"] =
        message_value(R"({"kind":"text","text":"look"},{"kind":"image","mime":"image/png","data":"iVBORw0KGgo="},)"
                      R"({"kind":"image_attachment","mime":"image/png","sha256":")" +
                      sha256_hex(attachment) +
                      R"(","blob_id":"blob-1"},)"
                      R"({"kind":"image_reference","mime":"image/webp","sha256":"ab"})");
    return json::Value(std::move(a));
  };
  // A plain read carries no image data. Each image becomes a note in the message and an entry in
  // image_refs whose read_with is the request that would fetch it.
  auto plain = f.call(kReadName, R"({"sequence":5})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::to_string(plain->data),
            R"({"sequence":5,"message":{"role":"user","provider":null,"parts":[{"kind":"text","text":"look"},)"
            R"({"kind":"text","text":"[image]"},{"kind":"text","text":"[image]"},{"kind":"text","text":"[image]"}]},)"
            R"("image_refs":[{"index":0,"mime":"image/png","read_with":{"sequence":5,"include_images":true,)"
            R"("image_index":0}},)"
            R"({"index":1,"mime":"image/png","read_with":{"sequence":5,"include_images":true,"image_index":1}},)"
            R"({"index":2,"mime":"image/webp","read_with":{"sequence":5,"include_images":true,"image_index":2}}],)"
            R"("historical":true,"image_is_current_observation":false})");
  EXPECT_EQ(json::to_string(plain->evidence),
            R"({"scope":"current_conversation","sequence":5,"historical":true,"authorizes_input":false})");
  EXPECT_TRUE(plain->images.empty());

  // Index 0 is answered from the message itself and index 1 from the store. Since 1 comes last,
  // the final log entry is the blob read.
  for (int index : {0, 1}) {
    auto image =
        f.call(kReadName, R"({"sequence":5,"include_images":true,"image_index":)" + std::to_string(index) + "}");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->images.size(), 1u);
    EXPECT_EQ(image->images[0].mime, "image/png");
    EXPECT_EQ(image->images[0].data, kPng);
  }
  EXPECT_EQ(f.store->calls().back(), "tool_output blob-1");

  struct Refusal {
    std::string arguments;
    std::string code;
    std::string reason;
  };
  // Index 3 is past the last image, while index 2 exists but has no bytes to return. The two cases
  // have different codes, and both list all three references.
  const Refusal refusals[] = {
      {R"({"sequence":5,"include_images":true,"image_index":3})", "history_image_unavailable",
       std::string(kNoImageAtIndex)},
      {R"({"sequence":5,"include_images":true,"image_index":2})", "history_image_bytes_unavailable",
       std::string(kImageBytesGone)},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.arguments);
    auto refused = f.call(kReadName, r.arguments);
    ASSERT_FALSE(refused);
    auto rejection = invocation::RejectedBeforeDispatch::from(refused.error());
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->code, r.code);
    EXPECT_EQ(rejection->reason, r.reason);
    EXPECT_EQ(rejection->evidence.at("image_refs").as_array().size(), 3u);
  }

  // One character differs from the text that was hashed, so the digest in the message no longer
  // matches and the image must not be returned.
  f.store->outputs["blob-1"] = "iVBORw0KGgp=";  // altered after the message was written
  auto altered = f.call(kReadName, R"({"sequence":5,"include_images":true,"image_index":1})");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().message, "Historical image integrity check failed");
}

TEST(ConversationRead, AnswersWithoutAMessage) {
  Fixture f;
  // An answer that is a bare string is placed under "content", so that the historical markers have
  // an object to sit in.
  f.store->answer = [](const json::Value&) -> Result<json::Value> { return json::Value("plain text"); };
  auto output = f.call(kReadName, R"({"output_ref":"o-1"})");
  ASSERT_TRUE(output);
  EXPECT_EQ(json::to_string(output->data),
            R"({"content":"plain text","historical":true,"image_is_current_observation":false})");
  EXPECT_TRUE(output->evidence.at("sequence").is_null());

  // The same string answer now meets a request for an image. There is no message to look in, so it
  // is refused, and the missing image_index is reported as 0.
  auto no_message = f.call(kReadName, R"({"sequence":2,"include_images":true})");
  ASSERT_FALSE(no_message);
  auto rejection = invocation::RejectedBeforeDispatch::from(no_message.error());
  ASSERT_TRUE(rejection);
  EXPECT_EQ(rejection->reason, kNoImageMessage);
  EXPECT_EQ(json::to_string(rejection->evidence),
            R"({"sequence":2,"requested_image_index":0,"image_refs":[],"scope":"current_conversation",)"
            R"("historical":true,"authorizes_input":false})");
}

TEST(ConversationRead, EntriesAndNeighbors) {
  Fixture f;
  // A whole message serialized into a string, the second form in which an entry can carry one. The
  // scripted answer captures it by reference, so it has to live until the last call that uses it.
  const std::string with_image = json::to_string(
      message_value(R"({"kind":"image_reference","mime":"image/png","sha256":"ab"},{"kind":"text","text":"t"})"));
  f.store->answer = [&](const json::Value&) -> Result<json::Value> {
    json::Object a;
    // Three forms of entry: a message inside text, text that is not a message, and a message as an
    // object. The first is parsed, projected and written back as text, the second stays untouched,
    // and the third is projected in place.
    a["entries"] = json::Array{
        json::Object{{"sequence", 3}, {"text", with_image}}, json::Object{{"sequence", 4}, {"text", "not a message"}},
        json::Object{{"sequence", 6}, {"message", message_value(R"({"kind":"text","text":"m"})")}}};
    // A neighbor that is not an object passes through as it is, while the message inside the other
    // one is projected like any entry.
    a["neighbors"] = json::Array{7, json::Object{{"message", message_value("")}}};
    return json::Value(std::move(a));
  };
  auto read = f.call(kReadName, R"({"after_sequence":2})");
  ASSERT_TRUE(read);
  // Only the entry with an image gains image_refs, and its read_with names the entry's own
  // sequence, 3. next_cursor is the sequence of the last entry, 6, although the scripted answer
  // had no cursor.
  EXPECT_EQ(json::to_string(read->data),
            R"({"entries":[{"sequence":3,"text":"{\"role\":\"user\",\"provider\":null,\"parts\":[{\"kind\":\"text\",)"
            R"(\"text\":\"[image]\"},{\"kind\":\"text\",\"text\":\"t\"}]}","image_refs":[{"index":0,"read_with":)"
            R"({"sequence":3,"include_images":true,"image_index":0}}]},{"sequence":4,"text":"not a message"},)"
            R"({"sequence":6,"message":{"role":"user","provider":null,"parts":[{"kind":"text","text":"m"}]}}],)"
            R"("neighbors":[7,{"message":{"role":"user","provider":null,"parts":[]}}],"next_cursor":6,)"
            R"("historical":true,"image_is_current_observation":false})");

  f.store->answer = [](const json::Value&) -> Result<json::Value> {
    // The number 2 among the entries fails the whole read, unlike the bare 7 among the neighbors
    // above.
    return parse_text(R"({"entries":[{"sequence":1},2]})");
  };
  auto bad_shape = f.call(kReadName, R"({"after_sequence":0})");
  ASSERT_FALSE(bad_shape);
  EXPECT_EQ(bad_shape.error().message, "Invalid history entry shape");

  // A role that is not a string makes the message undecodable, and the JSON error is passed on
  // instead of the raw message being shown unprojected.
  f.store->answer = [](const json::Value&) -> Result<json::Value> { return parse_text(R"({"message":{"role":7}})"); };
  auto bad_message = f.call(kReadName, R"({"sequence":1})");
  ASSERT_FALSE(bad_message);
  EXPECT_EQ(bad_message.error().code, json::kErrorCode);
}

TEST(ConversationRead, StaleHashesAreRefused) {
  Fixture f;
  // The answer ignores the request, so the entry is identical on each call and only the hash sent
  // by the caller decides the outcome.
  f.store->answer = [](const json::Value&) -> Result<json::Value> {
    return parse_text(
        R"({"sequence":9,"message":{"role":"user","provider":null,"parts":[{"kind":"text","text":"hi"}]}})");
  };
  auto first = f.call(kReadName, R"({"sequence":9,"entry_offset":0})");
  ASSERT_TRUE(first);
  const auto hash = std::string(first->data.at("source_hash").as_string());
  auto same = f.call(kReadName, R"({"sequence":9,"entry_offset":0,"source_hash":")" + hash + R"("})");
  EXPECT_TRUE(same);
  // Sixty-four hex digits have the right form for a digest, so the refusal comes from comparing
  // the value and not from its shape.
  auto stale = f.call(kReadName, R"({"sequence":9,"entry_offset":0,"source_hash":")" + std::string(64, 'f') + R"("})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(refusal_code(stale.error()), "history_source_changed");
}

}  // namespace
}  // namespace kovra::agent_core::history_tools
