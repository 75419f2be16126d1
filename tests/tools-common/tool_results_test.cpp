// Images lifted out of tool results, receipts read as outcomes, history forms, and the device
// refusals with their fixed answers.

#include <gtest/gtest.h>

#include "kovra/base/base64.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "kovra/tools_common/tool_results.hpp"
#include "support/parsed_json.hpp"

namespace kovra::tools_common {
namespace {

using kovra::testing::parsed;

// Feeds literal JSON to the tool result helpers and the device refusals, and mostly compares whole
// serialized text, so the order of members is checked along with their values. take_image and
// take_mcp_images edit the value they are given while lifting images out; history_value goes the
// other way and puts a single image back beside the data. receipt_outcome and the device_error
// types turn receipts and errors into fixed answers. The two payloads shared by the tests are
// short texts in base64, not real pictures.
const std::string kPng = base64::encode("\x89PNG one");
// Has no JPEG signature, yet HistoryValues expects it to pass as image/jpeg: the declared type is
// not checked against the decoded bytes.
const std::string kJpeg = base64::encode("jpeg two");

// Three endings are told apart: a failure, a success without an image, and a success with one. The
// rows also fix the order of the checks: image_base64 of 5 alone reports the missing MIME, and
// reports the encoding only once content_type is there.
TEST(ToolResults, TakeImage) {
  struct Case {
    std::string in;
    // A "*" asks for a failure without pinning its message.
    std::string failure;  // empty: success
    bool image;
    // Read only for rows that succeed; a failing row is compared with its own input instead.
    std::string after;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", "", false, R"({"a":1})"},
      {"7", "", false, "7"},
      {R"({"image_base64":")" + kPng + R"("})", "Tool image MIME missing", false, ""},
      {R"({"image_base64":5})", "Tool image MIME missing", false, ""},
      {R"({"image_base64":5,"content_type":"image/png"})", "Invalid tool image encoding", false, ""},
      {R"({"image_base64":")" + kPng + R"(","content_type":"image/gif"})", "Unsupported or oversized tool image", false,
       ""},
      {R"({"image_base64":"abc","content_type":"image/png"})", "*", false, ""},
      // The last member moves into the removed member's place.
      {R"({"image_base64":")" + kPng + R"(","content_type":"image/png","id":"x"})", "", true,
       R"({"id":"x","content_type":"image/png"})"},
  };
  for (const auto& c : cases) {
    auto value = parsed(c.in);
    // take_image edits its argument in place, so the copy has to be made before the call.
    const auto before = value;
    auto taken = result::take_image(value);
    if (!c.failure.empty()) {
      ASSERT_FALSE(taken) << c.in;
      if (c.failure != "*") {
        EXPECT_EQ(taken.error().message, c.failure) << c.in;
      }
      // A refused image stays in the value: nothing may be removed before every check has passed.
      EXPECT_EQ(value, before);
      continue;
    }
    ASSERT_TRUE(taken) << c.in;
    // The result wraps an optional, so 7 or {"a":1} is a success that holds no image and leaves
    // the value as it was.
    EXPECT_EQ(taken->has_value(), c.image) << c.in;
    if (c.image) {
      EXPECT_EQ(**taken, (agent_types::ToolImage{"image/png", kPng}));
    }
    // content_type stays behind after the lift; only image_base64 is removed.
    EXPECT_EQ(json::to_string(value), c.after) << c.in;
  }
}

// Six valid pictures meet a cap of four, so pictures 0 to 3 are attached under the numbers 1 to 4
// and pictures 4 and 5 are left out. The content blocks are rewritten first to last, and the
// outcome of each payload then decides what replaces its copies in structuredContent.
TEST(ToolResults, McpImagesAreCappedAndLeaveNoPayloadBehind) {
  std::string content;
  for (int i = 0; i < 6; ++i) {
    const std::string data = base64::encode("picture " + std::to_string(i));
    content += R"({"type":"image","mimeType":"image/png","data":")" + data + R"(","annotations":{}},)";
    // Placed after the second picture, while the cap is still open, so its reason is "unsupported"
    // and the next picture still gets number 3.
    if (i == 1) content += R"({"type":"image","mimeType":"image/bmp","data":"QUJD"},)";  // invalid, not counted
  }
  // Both blocks are malformed, but they come after the cap is full and so read "limit": the cap is
  // tested before the type or the data. A missing mimeType is written back as an empty string.
  content += R"({"type":"image","data":""},{"type":"image","mimeType":"image/png","data":7},)";
  // Only the blob is dropped from a resource. The last member takes its place, which is why
  // mimeType precedes uri in the expected text; a resource without a blob is left alone.
  content += R"({"type":"resource","resource":{"blob":"AAAA","uri":"u","mimeType":"m"}},)";
  content += R"({"type":"resource","resource":{"uri":"v"}},{"type":"audio","mimeType":"audio/wav","data":"AAAA"},)";
  content += R"({"type":"text","text":"t"},"loose"])";
  const std::string first = base64::encode("picture 0");
  // The fifth valid picture is the first one over the cap, so its copy in structuredContent must
  // read as omitted for the limit.
  const std::string fifth = base64::encode("picture 4");
  // Copies are replaced when the whole string is the payload, bare or behind a
  // data:image/png;base64, prefix. One extra character before or after it, as in the two strings
  // with an x, keeps the string as it is.
  auto value = parsed(R"({"data":{"content":[)" + content + R"(,"structuredContent":{"a":[")" + first +
                      R"(","data:image/png;base64,)" + first + R"(","data:image/png;base64,)" + first + R"(x","x)" +
                      first + R"(",")" + fifth + R"(","QUJD"],"b":7}}})");
  auto images = result::take_mcp_images(value);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].data, first);
  EXPECT_EQ(
      json::to_string(value.at("data").at("content")),
      R"([{"type":"image","mimeType":"image/png","attached":1},{"type":"image","mimeType":"image/png","attached":2},)"
      R"({"type":"image","mimeType":"image/bmp","omitted":"unsupported"},)"
      R"({"type":"image","mimeType":"image/png","attached":3},{"type":"image","mimeType":"image/png","attached":4},)"
      R"({"type":"image","mimeType":"image/png","omitted":"limit"},{"type":"image","mimeType":"image/png",)"
      R"("omitted":"limit"},)"
      R"({"type":"image","mimeType":"","omitted":"limit"},{"type":"image","mimeType":"image/png","omitted":"limit"},)"
      R"({"type":"resource","resource":{"mimeType":"m","uri":"u","omitted":"binary"}},{"type":"resource",)"
      R"("resource":{"uri":"v"}},)"
      R"({"type":"audio","mimeType":"audio/wav","omitted":"unsupported"},{"type":"text","text":"t"},"loose"])");
  EXPECT_EQ(json::to_string(value.at("data").at("structuredContent")),
            R"({"a":["[image 1, attached]","[image 1, attached]","data:image/png;base64,)" + first + R"(x","x)" +
                first + R"(","[image omitted: limit]","[image omitted: unsupported]"],"b":7})");

  // Two blocks with the same payload: the first one names it.
  const std::string same = base64::encode("same");
  // The GIF block is refused and the PNG block with the same data is attached, so one image is
  // returned while the copy in structuredContent carries the GIF's reason. Here structuredContent
  // is itself a string, not an object.
  auto twice = parsed(R"({"data":{"content":[{"type":"image","mimeType":"image/gif","data":")" + same +
                      R"("},{"type":"image","mimeType":"image/png","data":")" + same + R"("}],"structuredContent":")" +
                      same + R"("}})");
  EXPECT_EQ(result::take_mcp_images(twice).size(), 1u);
  EXPECT_EQ(twice.at("data").at("structuredContent"), "[image omitted: unsupported]");

  // When content is not an array nothing is rewritten, not even the payload in structuredContent.
  auto not_a_list = parsed(R"({"data":{"content":{"type":"image"},"structuredContent":")" + same + R"("}})");
  const auto before = not_a_list;
  EXPECT_TRUE(result::take_mcp_images(not_a_list).empty());
  EXPECT_EQ(not_a_list, before);
}

// The rows fix which field wins when several disagree. An explicit outcome beats a status of
// exited with code 0, running beats isError, isError beats executed:false, and executed:false
// beats an exit code of 0. An outcome that can't be read, such as 3, gives uncertain and does not
// fall through to success.
TEST(ToolResults, ReceiptOutcomes) {
  using agent_core::Outcome;
  struct Case {
    std::string receipt;
    // Settles receipts that say nothing themselves: {} is succeeded with true and uncertain with
    // false. An exit code of 0 succeeds even with false, and interrupted stays uncertain even with
    // true.
    bool ended;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":"pending","status":"exited","exit_code":0})", true, Outcome::pending},
      {R"({"outcome":{"failed":null}})", true, Outcome::failed},
      {R"({"outcome":3})", true, Outcome::uncertain},
      {R"({"status":"cleanup_unconfirmed"})", true, Outcome::uncertain},
      {R"({"status":"running","isError":true})", true, Outcome::pending},
      {R"({"status":"cancelled"})", true, Outcome::cancelled},
      {R"({"status":"failed"})", true, Outcome::failed},
      {R"({"isError":true,"executed":false})", true, Outcome::failed},
      {R"({"status":"rejected"})", true, Outcome::rejected},
      {R"({"executed":false,"status":"exited","exit_code":0})", true, Outcome::rejected},
      {R"({"status":"exited","exit_code":0})", false, Outcome::succeeded},
      {R"({"status":"exited","exit_code":-1})", true, Outcome::failed},
      {R"({"status":"exited","exit_code":1.5})", true, Outcome::uncertain},
      {R"({"status":"exited","exit_code":18446744073709551615})", true, Outcome::uncertain},
      {R"({"status":"exited"})", true, Outcome::uncertain},
      {R"({"status":"interrupted"})", true, Outcome::uncertain},
      {R"({})", true, Outcome::succeeded},
      {R"({})", false, Outcome::uncertain},
      {R"({"isError":false})", true, Outcome::succeeded},
      {R"([1])", true, Outcome::succeeded},
  };
  // An exited status needs a usable whole exit code: -1 is a failure, while 1.5, a missing code
  // and 18446744073709551615, which is beyond a signed 64-bit integer, are uncertain.
  for (const auto& c : cases) EXPECT_EQ(result::receipt_outcome(parsed(c.receipt), c.ended), c.outcome) << c.receipt;
}

// Data that is not an object is wrapped under content; an object keeps its members at the top
// level and the history members are added to it.
TEST(ToolResults, HistoryValues) {
  agent_core::ToolResult text;
  text.outcome = agent_core::Outcome::failed;
  text.data = "plain";
  text.evidence = parsed(R"({"e":1})");
  EXPECT_EQ(json::to_string(result::history_value(text).value()),
            R"({"content":"plain","outcome":"failed","history_evidence":{"e":1}})");

  agent_core::ToolResult object;
  // The data has its own outcome, which the result's outcome must overwrite in place: "x" becomes
  // "succeeded", the default of a ToolResult, and stays the first member.
  object.data = parsed(R"({"outcome":"x","a":1})");
  object.images = {agent_types::ToolImage{"image/jpeg", kJpeg}};
  EXPECT_EQ(json::to_string(result::history_value(object).value()),
            R"({"outcome":"succeeded","a":1,"history_evidence":null,"image_base64":")" + kJpeg +
                R"(","content_type":"image/jpeg"})");

  // Images are counted, not compared, so the same picture twice is still more than one.
  object.images.push_back(object.images.front());
  EXPECT_EQ(result::history_value(object).error().message, "History returned more than one selected image");
  // Back to one image, so that the count check passes and the type check is reached.
  object.images = {agent_types::ToolImage{"image/tiff", kJpeg}};
  EXPECT_EQ(result::history_value(object).error().message, "Unsupported or oversized tool image");
}

// Each refusal has a short text, a JSON answer for the model and an Error form. The answers must
// keep apart an action that never ran (executed false) and a look that ran and failed (executed
// true, input_dispatched false).
TEST(DeviceErrors, TextFormsAndAnswers) {
  using namespace device_error;
  EXPECT_EQ(
      json::to_string(response("")),
      R"({"status":"rejected","outcome":"rejected","error":"","executed":false,"retry_requires_observation":true,)"
      R"("instruction":"This action was rejected before input dispatch. Obtain a new observation before proposing )"
      R"(another action. Do not claim success."})");
  const ObservationRejected rejected{"crop_invalid", "Crop outside observed image"};
  EXPECT_EQ(rejected.text(), "crop_invalid: Crop outside observed image");
  EXPECT_EQ(json::to_string(rejected.response()),
            R"({"status":"rejected","outcome":"rejected","code":"crop_invalid","reason":"Crop outside observed image",)"
            R"("executed":false,"dispatched_steps":0,"retry_requires_observation":true,"instruction":"Inspect a fresh )"
            R"(authorized observation and choose an available target or crop. No input was dispatched; this rejection )"
            R"(does not mean the device disconnected."})");
  const ObservationFailed failed{"desktop", "capture stopped"};
  EXPECT_EQ(failed.text(), "desktop_observation_failed: capture stopped");
  EXPECT_EQ(json::to_string(failed.response()),
            R"({"status":"failed","outcome":"failed","code":"desktop_observation_failed","source":"desktop",)"
            R"("reason":"capture stopped","executed":true,"input_dispatched":false,"instruction":"This read-only )"
            R"(observation failed. Inspect the diagnostic and current device readiness before requesting a fresh )"
            R"(authorized observation. No input was attempted. Do not replay completed or uncertain actions."})");
  // The code is built from the source plus a fixed suffix, so an empty source leaves just the
  // suffix.
  EXPECT_EQ((ObservationFailed{"", "x"}.response().at("code")), "_observation_failed");

  // Recognised by type as they travel inside errors.
  EXPECT_EQ(response_for(Rejected{"tab closed"}.error())->at("error"), "tab closed");
  EXPECT_EQ(response_for(rejected.error())->at("dispatched_steps"), 0);
  EXPECT_EQ(rejected.error().message, rejected.text());
  // The code and reason survive the trip through Error and back, so a caller can recover the typed
  // refusal from a plain Error.
  EXPECT_EQ(ObservationRejected::from(rejected.error()), std::optional<ObservationRejected>(rejected));
  EXPECT_EQ(response_for(failed.error())->at("code"), "desktop_observation_failed");
  // The same code on an ordinary Error is not enough to be recognised; it yields no answer.
  EXPECT_FALSE(response_for(Error::coded("crop_invalid", "crop_invalid: x")));
  // The debug form escapes quotes inside the text.
  EXPECT_EQ(Rejected{"a\"b"}.debug(), R"(Rejected("a\"b"))");
  EXPECT_EQ(rejected.debug(), R"(ObservationRejected { code: "crop_invalid", reason: "Crop outside observed image" })");
}

}  // namespace
}  // namespace kovra::tools_common
