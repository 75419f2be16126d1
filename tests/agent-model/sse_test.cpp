/*
 * Checks that the server-sent event reader yields the same events wherever the stream is cut, and
 * that it refuses an event beyond its size limit. One Reader carries unfinished lines and events
 * from one feed to the next and appends finished events to the caller's vector.
 */
#include <gtest/gtest.h>

#include "kovra/agent_model/sse.hpp"

namespace kovra::agent_model::sse {
namespace {

std::vector<Event> read_split(std::string_view stream, std::size_t piece) {
  Reader reader;
  std::vector<Event> out;
  // piece must not be zero, or the loop would never advance; substr shortens the last piece.
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    EXPECT_TRUE(reader.feed(stream.substr(i, piece), out));
  }
  return out;
}

TEST(SseReader, EventsAreTheSameWhereverTheChunksSplit) {
  struct Case {
    const char* name;
    std::string stream;
    // The members are event name, data and id, in that order.
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {{"", "a", ""}, {"", "b", ""}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
      {"named events and ids", "event: message_start\nid: 7\ndata: {}\n\n", {{"message_start", "{}", "7"}}},
      {"id outlives its event", "id: 7\ndata: x\n\ndata: y\n\n", {{"", "x", "7"}, {"", "y", "7"}}},
      {"data lines join with lf", "data: one\ndata:two\ndata\n\n", {{"", "one\ntwo\n", ""}}},
      {"only one space is stripped", "data:  two spaces\n\n", {{"", " two spaces", ""}}},
      {"comments and unknown fields", ": keep-alive\nretry: 5\nfoo: bar\ndata: x\n\n", {{"", "x", ""}}},
      {"no data no event", "event: ping\n\ndata: x\n\n", {{"", "x", ""}}},
      {"byte order mark", "\xEF\xBB\xBF" "data: x\n\n", {{"", "x", ""}}},
      {"unfinished event is not dispatched", "data: x\n\ndata: y\n", {{"", "x", ""}}},
      {"event name resets", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1", ""}, {"", "2", ""}}},
  };
  for (const auto& c : cases) {
    // One-byte pieces separate a CR from its LF and split the byte order mark.
    for (std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
      EXPECT_EQ(read_split(c.stream, piece), c.events) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(SseReader, OversizedEventIsRefused) {
  Reader reader(16);
  std::vector<Event> out;
  EXPECT_FALSE(reader.feed("data: 0123456789abcdef0123\n\n", out));
  Reader split(16);
  EXPECT_TRUE(split.feed("data: 0123", out));
  // The first 4 data bytes fit into 16, but these 16 make 20, which is refused although no line
  // end has come.
  EXPECT_FALSE(split.feed("456789abcdef0123", out));
}

}  // namespace
}  // namespace kovra::agent_model::sse
