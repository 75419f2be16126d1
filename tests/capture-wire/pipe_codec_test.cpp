// The capture pipe byte for byte: what the helper reads from each command's bytes, what stops its
// intake, the header lines both sides write and read, and the canonical input request bytes.

#include <gtest/gtest.h>

#include <string>

#include "kovra/capture_wire/intake.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::capture_wire {
namespace {

// Serves a fixed string as the pipe's input; running out of bytes plays the part of the other end
// closing.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool read_exact(std::span<std::uint8_t> out) override {
    // at_ never passes the size, so the subtraction cannot wrap. A short read uses up what is
    // left, so a later read of one or more bytes fails as well instead of picking up the tail.
    if (bytes_.size() - at_ < out.size()) {
      at_ = bytes_.size();
      return false;
    }
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Collects the written bytes in a public string, which a test compares whole and clears between
// replies. Writing and flushing succeed here, so a failed reply comes from the code under test.
class StringSink final : public ByteSink {
 public:
  Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  std::string out;
  int flushes = 0;
};

// Frames a payload as the pipe does: the command byte, four length bytes with the highest first,
// then the payload. A payload of 65536 bytes gets the length bytes 0, 1, 0, 0.
std::string with_length(char byte, std::string_view payload) {
  std::string out(1, byte);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

// A short description of what was read, or "stop".
std::string describe(std::optional<PipeRequest> r) {
  if (!r) return "stop";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The byte is appended as a character, so a zero byte yields a string that really ends in
        // a zero. The final else takes the input requests, which are told apart by the index of
        // the variant they hold.
        if constexpr (std::is_same_v<V, pipe::Command>) return std::string("command ") + v.byte;
        else if constexpr (std::is_same_v<V, pipe::Frame>) return "frame " + std::to_string(v.index);
        else if constexpr (std::is_same_v<V, pipe::Page>) return "page " + v.cursor;
        else if constexpr (std::is_same_v<V, pipe::Refresh>) return "refresh " + std::to_string(v.references.size());
        else if constexpr (std::is_same_v<V, pipe::Read>) return "read " + v.request.target;
        else if constexpr (std::is_same_v<V, pipe::Operation>)
          return std::string(v.dispatch ? "act " : "preflight ") +
                 std::string(kOperationNames[static_cast<int>(v.request.operation)]);
        else
          return std::string(v.dispatch ? "dispatch " : "check ") +
                 std::string(Request::kinds[v.request.value.index()]);
      },
      *r);
}

TEST(CapturePipeIntake, ReadsEachCommandOrStops) {
  const std::string pointer =
      R"({"input":"pointer","pointer":{"frame":3,"kind":"click","origin":{"point":[1.5,null],"region":[0,0,4,4]}}})";
  // The two quotes count toward the payload, so this JSON string is exactly kMaxPayload bytes
  // long.
  const std::string big_string = "\"" + std::string(kMaxPayload - 2, 'a') + "\"";
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Bytes with zeros in them are built with an explicit length, because a plain literal would end
  // at the first zero. In the case over the limit the length bytes 0, 1, 0, 1 mean 65537, one more
  // than allowed, and that many bytes do follow, so the stop cannot come from the source running
  // dry.
  const Case cases[] = {
      {"bare connect", "C", "command C"},
      {"unknown byte goes on as a command", "Z", "command Z"},
      {"zero byte goes on as a command", std::string(1, '\0'), std::string("command ") + '\0'},
      {"frame index is big-endian", std::string("V\0\0\0\x02", 5), "frame 2"},
      {"end inside the frame index", std::string("V\0\0", 3), "stop"},
      {"end of input", "", "stop"},
      {"end right after a payload command", "T", "stop"},
      {"end inside the length", std::string("T\0\0", 3), "stop"},
      {"length zero", std::string("T\0\0\0\0", 5), "stop"},
      {"length over the limit", std::string("T\0\x01\0\x01", 5) + std::string(65537, ' '), "stop"},
      {"largest payload", with_length('T', big_string), "page " + big_string.substr(1, big_string.size() - 2)},
      {"cursor followed by white space", with_length('T', "\"c1\" \n\t\r"), "page c1"},
      {"cursor followed by another byte", with_length('T', "\"c1\"x"), "stop"},
      {"cursor that is not a string", with_length('T', "1"), "stop"},
      {"references", with_length('R', R"(["n1","n2"])"), "refresh 2"},
      {"references with a number", with_length('R', R"(["n1",2])"), "stop"},
      {"text request", with_length('E', R"({"target":"n1","source":"value","offset":0,"limit":10})"), "read n1"},
      {"text request missing a member", with_length('E', R"({"target":"n1","source":"value","offset":0})"), "stop"},
      {"operation", with_length('A', R"({"target":"n1","operation":"invoke","action_name":"AXPress"})"), "act invoke"},
      {"operation preflight with nulls", with_length('P', R"({"target":"n1","operation":"set_value","value":null})"),
       "preflight set_value"},
      {"operation with an extra member", with_length('A', R"({"target":"n1","operation":"focus","x":1})"), "stop"},
      {"unknown operation", with_length('A', R"({"target":"n1","operation":"scroll"})"), "stop"},
      {"pointer input", with_length('D', pointer), "dispatch pointer"},
      // The kind is matched by the input checks, which answer; the reader takes any text.
      {"pointer kind outside the six",
       with_length(
           'I',
           R"({"input":"pointer","pointer":{"frame":3,"kind":"Click","origin":{"point":[1,1],"region":[0,0,4,4]}}})"),
       "check pointer"},
      {"pointer kind not a text",
       with_length('I',
                   R"({"input":"pointer","pointer":{"frame":3,"kind":1,"origin":{"point":[1,1],"region":[0,0,4,4]}}})"),
       "stop"},
      {"key check",
       with_length('I', R"({"input":"key","window":"w1","chord":{"key":"Enter","modifiers":["Control","Shift"]}})"),
       "check key"},
      {"unknown modifier",
       with_length('I', R"({"input":"key","window":"w1","chord":{"key":"a","modifiers":["Meta"]}})"), "stop"},
      {"unknown input kind", with_length('I', R"({"input":"voice"})"), "stop"},
      {"type with an extra member", with_length('D', R"({"input":"type","target":"t","text":"x","speed":1})"), "stop"},
  };
  // A new source for each case keeps leftover bytes of a stopped request out of the next one.
  for (const auto& c : cases) {
    StringSource in(c.bytes);
    EXPECT_EQ(describe(read_pipe_request(in)), c.expected) << c.name;
  }
}

// One source holds three requests back to back, so the reader must take exactly its own bytes each
// time: one for S, five for V with its index, one for Q. A byte too many or too few would change
// the next description.
TEST(CapturePipeIntake, KeepsReadingAfterEachRequest) {
  StringSource in(std::string("SV\0\0\0\x01Q", 7));
  EXPECT_EQ(describe(read_pipe_request(in)), "command S");
  EXPECT_EQ(describe(read_pipe_request(in)), "frame 1");
  EXPECT_EQ(describe(read_pipe_request(in)), "command Q");
  EXPECT_EQ(describe(read_pipe_request(in)), "stop");
}

// Checks that the keys are sorted at every depth, also inside objects held by an array, and that
// the raw bytes follow the header's newline unchanged.
TEST(CapturePipeReplies, WritesSortedCompactHeadersAndRawBytes) {
  StringSink sink;
  ASSERT_TRUE(write_reply(sink, hello_header()));
  EXPECT_EQ(sink.out, std::string(kHelloLine) + "\n");

  sink.out.clear();
  const std::uint8_t pixels[] = {1, 2, 3, 255};
  // The members stand out of sorted order at each level, so the comparison below holds only if the
  // writer sorts them.
  json::Object header{{"width", 1},
                      {"bytes", 4},
                      {"nested", json::Object{{"b", 1}, {"a", json::Array{json::Object{{"z", 1}, {"y", 2}}}}}}};
  ASSERT_TRUE(write_reply(sink, header, pixels));
  EXPECT_EQ(sink.out, std::string(R"({"bytes":4,"nested":{"a":[{"y":2,"z":1}],"b":1},"width":1})") + "\n" +
                          std::string("\x01\x02\x03\xff", 4));
}

TEST(CapturePipeReplies, RefusesRawBytesOverTheTransportLimitBeforeWriting) {
  StringSink sink;
  // One byte over the limit; the pop_back further down brings the same buffer to exactly the
  // limit, which must pass.
  std::vector<std::uint8_t> big(kMaxRawBytes + 1);
  auto r = write_reply(sink, json::Object{{"bytes", 0}}, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Frame exceeds transport limit");
  // Nothing may be written before the size check. A header already sent without its raw bytes
  // would make the reader take the following reply for pixels.
  EXPECT_TRUE(sink.out.empty());
  big.pop_back();
  EXPECT_TRUE(write_reply(sink, json::Object{{"bytes", 0}}, big));
  EXPECT_EQ(sink.out.size(), std::string("{\"bytes\":0}\n").size() + kMaxRawBytes);
}

TEST(CapturePipeRuntimeSide, PayloadAndHeaderLimits) {
  // Spaces are enough here, because payload_command accepts them: it checks the length and leaves
  // the JSON to the reader.
  const std::string exact(kMaxPayload, ' ');
  auto ok = payload_command('E', exact);
  ASSERT_TRUE(ok);
  // kMaxPayload is 65536, which is 0x00010000, hence the length bytes 0, 1, 0, 0 after the
  // command.
  EXPECT_EQ(ok->substr(0, 5), std::string("E\0\x01\0\0", 5));
  auto refused = payload_command('E', exact + " ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "AX request is too large");
  EXPECT_EQ(frame_command(2), std::string("V\0\0\0\x02", 5));

  const std::string invalid = "Capture helper closed or returned an invalid header";
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The newline counts toward the limit: one opening quote, kMaxHeaderLine - 3 letters, one
  // closing quote and the newline make exactly kMaxHeaderLine bytes.
  const std::string longest = "\"" + std::string(kMaxHeaderLine - 3, 'a') + "\"\n";
  // The refused cases are a line that passes the limit with no newline, a complete JSON object
  // whose newline never comes, an empty line and an empty input. They share one error message.
  const Case cases[] = {
      {"{\"bytes\":0}\n", true},
      {longest, true},
      {"\"" + std::string(kMaxHeaderLine, 'a'), false},
      {"{\"bytes\":0}", false},
      {"\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    StringSource in(c.bytes);
    auto r = read_header(in);
    // Prints the size rather than the text, since the longest cases would flood the log.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.bytes.size();
    // The message is compared only when a refusal was both expected and received; reading the
    // error of a successful result would be wrong, and an unexpected refusal is already reported
    // above.
    if (!r && !c.ok) {
      EXPECT_EQ(r.error().message, invalid);
    }
  }
}

// Two requests that mean the same must give the same bytes, whatever the order of their members
// and whether an optional member is left out or null.
TEST(CapturePipeRequests, CanonicalInputBytesWriteAbsentMembersAsNull) {
  auto bare = read_input_request(R"({"text":"hi","input":"type","target":"t1"})");
  auto with_null = read_input_request(R"({"input":"type","target":"t1","text":"hi","expected_selection":null})");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(with_null);
  // The output has a fixed member order of its own, neither that of the input text nor the sorted
  // order used for reply headers.
  EXPECT_EQ(request_bytes(*bare), R"({"input":"type","target":"t1","text":"hi","expected_selection":null})");
  EXPECT_EQ(request_bytes(*bare), request_bytes(*with_null));

  auto pointer = read_input_request(
      R"({"input":"pointer","pointer":{"kind":"scroll","frame":7,"scroll":-3,"origin":{"region":[1,2,3,4],)"
      R"("point":[null,2]}}})");
  ASSERT_TRUE(pointer);
  // The point's coordinate 2 comes out as 2.0, while the region, the frame and the scroll amount
  // stay whole numbers. The missing window and destination appear as null.
  EXPECT_EQ(request_bytes(*pointer),
            R"({"input":"pointer","pointer":{"frame":7,"window":null,"kind":"scroll","origin":{"point":[null,2.0],)"
            R"("region":[1,2,3,4]},"destination":null,"scroll":-3}})");
}

}  // namespace
}  // namespace kovra::capture_wire
