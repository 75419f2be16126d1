// The step language's records: steps read and written back, observations as written, targets,
// needs, observe requests and rectangles as read.

#include <gtest/gtest.h>

#include <string>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_step.hpp"
#include "kovra/tools_common/surface_observation_codecs.hpp"
#include "kovra/tools_common/surface_step_codecs.hpp"
#include "kovra/tools_common/surface_target.hpp"
#include "support/parsed_json.hpp"

namespace kovra::tools_common::surface {
namespace {

using kovra::testing::parsed;

// A step read from JSON and written back, or the reader's message.
std::string round_trip(std::string_view text) {
  // Reads one step on its own, with no tool named and no batch around it, so paths in the messages
  // start at `$` instead of `$.steps[0]`.
  auto step = decode_step(parsed(text));
  // Returning the message in place of the JSON lets each row of the table expect success or
  // failure through a single string.
  if (!step) return step.error().message;
  return json::to_string(encode_step(*step));
}

// Members may arrive in any order but leave in a fixed one: {"id":"c","kind":"double_click"} is
// written with kind first, then x and y, and id last.
TEST(SurfaceRecords, StepsReadWithDefaultsAndWriteBackInTableOrder) {
  // Strictness differs by kind. Click insists on y and refuses an unknown `id`, while double_click
  // fills a missing position with 0.0, and copy and back drop members they do not know. Null
  // differs as well: it means absent for toggle's `on`, but is a type error for click's modifiers
  // and scroll's x. Modifiers keep their duplicates, and kinds are matched exactly, so `press `
  // with a trailing blank is unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"click","x":1})", "missing field `y` at $"},
      {R"({"id":"c","kind":"double_click"})", R"({"kind":"double_click","x":0.0,"y":0.0,"id":"c"})"},
      {R"({"kind":"right_click","id":"c"})", R"({"kind":"right_click","x":0.0,"y":0.0,"id":"c"})"},
      {R"({"to_id":"b","kind":"drag","id":"a"})",
       R"({"kind":"drag","from":[0.0,0.0],"to":[0.0,0.0],"id":"a","to_id":"b"})"},
      {R"({"kind":"drag","from":[1,2,3]})", "invalid length 3, expected a tuple of size 2 at $.from"},
      {R"({"kind":"scroll","dy":3})", R"({"kind":"scroll","x":0.0,"y":0.0,"dx":0,"dy":3})"},
      {R"({"kind":"toggle","id":"t"})", R"({"kind":"toggle","id":"t"})"},
      {R"({"kind":"toggle","id":"t","on":null})", R"({"kind":"toggle","id":"t"})"},
      {R"({"kind":"toggle","id":"t","on":false})", R"({"kind":"toggle","id":"t","on":false})"},
      {R"({"kind":"click","x":1,"y":2,"modifiers":[]})", R"({"kind":"click","x":1.0,"y":2.0})"},
      {R"({"kind":"click","x":1,"y":2,"modifiers":null})", "invalid type: null, expected a sequence at $.modifiers"},
      {R"({"kind":"click","x":1,"y":2,"modifiers":["ctrl","ctrl"]})",
       R"({"kind":"click","x":1.0,"y":2.0,"modifiers":["ctrl","ctrl"]})"},
      {R"({"kind":"click","x":1,"y":2,"id":"c"})", "unknown field `id`, expected one of `x`, `y`, `modifiers` at $"},
      {R"({"kind":"scroll","x":null})", "invalid type: null, expected f64 at $.x"},
      {R"({"kind":"copy","anything":[1,2]})", R"({"kind":"copy"})"},
      {R"({"kind":"back","url":"x"})", R"({"kind":"back"})"},
      {R"({"kind":"wait"})", R"({"kind":"wait"})"},
      {R"({"kind":"wait","seconds":2.5,"appears":"Done"})", R"({"kind":"wait","seconds":2.5,"appears":"Done"})"},
      {R"({"kind":"press ","id":"c"})",
       "unknown variant `press `, expected one of `press`, `set_text`, `select`, `toggle`, `focus_window`, `open`, "
       "`click`, `double_click`, `right_click`, `move`, `drag`, `scroll`, `type`, `key`, `copy`, `paste`, `wait`, "
       "`navigate`, `new_tab`, `select_tab`, `close_tab`, `back` at $.kind"},
      {R"({"id":"a"})", "missing field `kind` at $"},
      {R"({"kind":7})", "invalid type: integer `7`, expected a variant name at $.kind"},
      {R"({"kind":"key","keys":"ctrl+s","id":"f"})", R"({"kind":"key","keys":"ctrl+s","id":"f"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(round_trip(in), out) << in;
  // A member given twice is seen only by a reader that starts from the text.
  EXPECT_EQ(json::read_text<Step>(R"({"kind":"press","id":"a","id":"b"})").error().message,
            "duplicate field `id` at $");
  // Repeating kind is refused even though both values agree, so the reader does not have to choose
  // between them.
  EXPECT_EQ(json::read_text<Step>(R"({"kind":"press","kind":"press","id":"a"})").error().message,
            "duplicate field `kind` at $");
}

// Fills one observation in stages, so the difference between the expected texts comes from the
// members set in between.
TEST(SurfaceRecords, ObservationsLeaveOutWhatIsEmpty) {
  Observation o;
  o.screen = {1280, 800};
  // Only id and title hold something. The empty app, the false flag and the two absent values must
  // leave no trace in the output.
  o.windows.push_back({"w1", "Mail", "", std::nullopt, false, std::nullopt});
  EXPECT_EQ(json::to_string(encode_observation(o)),
            R"({"screen":{"width":1280,"height":800},"windows":[{"id":"w1","title":"Mail"}]})");

  o.windows.front().focused = true;
  o.windows.front().app = "Mail.app";
  // The negative y is written as it is; bounds are not cut off at the edge of the screen.
  o.windows.front().bounds = Rect{0, -5, 10, 20};
  // The control has an empty name and no optional values, so it shrinks to id, role and steps.
  o.controls.push_back(Control{"c1", "button", "", std::nullopt, false, {}, {"press"}, std::nullopt, false});
  o.more = "p3";
  o.notes = {"No window has keyboard focus."};
  // Adjacent raw literals are joined by the compiler with nothing between them, so the breaks in
  // this text add no blank or newline to what is compared.
  EXPECT_EQ(json::to_string(encode_observation(o)),
            R"({"screen":{"width":1280,"height":800},"windows":[{"id":"w1","title":"Mail","app":"Mail.app",)"
            R"("focused":true,"bounds":{"x":0,"y":-5,"width":10,"height":20}}],"controls":[{"id":"c1","role":"button",)"
            R"("steps":["press"]}],"more":"p3","notes":["No window has keyboard focus."]})");
  // Screen and windows are written even when nothing was set, as zeros and an empty array.
  // Controls, more and notes disappear instead, so a reader of the output can rely on the first
  // two only.
  EXPECT_EQ(json::to_string(encode_observation(Observation{})), R"({"screen":{"width":0,"height":0},"windows":[]})");
}

TEST(SurfaceRecords, RectsReadByNameOrPosition) {
  // The array form goes by position: x, y, width, height. The object form ignores an unknown `z`
  // but does not supply a missing width. 2147483648 is one more than the largest 32-bit signed
  // integer, 2147483647, and is refused rather than wrapped round.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"x":1,"y":2,"width":3,"height":4})", R"({"x":1,"y":2,"width":3,"height":4})"},
      {R"([1,2,3,4])", R"({"x":1,"y":2,"width":3,"height":4})"},
      {R"({"x":1,"y":2,"width":3,"height":4,"z":9})", R"({"x":1,"y":2,"width":3,"height":4})"},
      {R"({"x":1,"y":2,"height":4})", "missing field `width` at $"},
      {R"({"x":1,"y":2,"width":3.5,"height":4})", "invalid type: floating point `3.5`, expected i32 at $.width"},
      {R"({"x":2147483648,"y":2,"width":3,"height":4})", "invalid value: integer `2147483648`, expected i32 at $.x"},
  };
  for (const auto& [in, out] : cases) {
    auto rect = decode_rect(parsed(in));
    // Either outcome becomes a string, so good and bad rectangles share the table.
    EXPECT_EQ(rect ? json::to_string(encode_rect(*rect)) : rect.error().message, out) << in;
  }
  EXPECT_EQ(json::read_text<Rect>(R"({"x":1,"x":2,"y":2,"width":3,"height":4})").error().message,
            "duplicate field `x` at $");
}

TEST(SurfaceRecords, TargetsNeedsAndObserveRequests) {
  const Target origin{TargetKind::origin, "https://a.example"};
  EXPECT_EQ(json::to_string(encode_target(origin)), R"({"kind":"origin","id":"https://a.example"})");
  // Named members may come in any order, and the unknown `x` is ignored; the next line reads the
  // same target from an array with kind first.
  EXPECT_EQ(decode_target(parsed(R"({"id":"https://a.example","kind":"origin","x":1})")).value(), origin);
  EXPECT_EQ(decode_target(parsed(R"(["origin","https://a.example"])")).value(), origin);
  EXPECT_EQ(decode_target(parsed(R"({"kind":"site","id":"x"})")).error().message,
            "unknown variant `site`, expected one of `app`, `origin` at $.kind");

  // "Mail" is given twice because the target's id and the label are separate members and are
  // written separately.
  const Need need{Target{TargetKind::app, "Mail"}, ApprovalGroup::text, "Mail"};
  EXPECT_EQ(json::to_string(encode_need(need)),
            R"({"target":{"kind":"app","id":"Mail"},"group":"text","label":"Mail"})");
  // Mixes the forms: the need is read by name while the target inside it is read by position, and
  // the unknown `other` is passed over.
  EXPECT_EQ(decode_need(parsed(R"({"label":"Mail","group":"text","target":["app","Mail"],"other":1})")).value(), need);
  EXPECT_EQ(decode_need(parsed(R"({"target":["app","Mail"],"group":"typing","label":""})")).error().message,
            "unknown variant `typing`, expected one of `navigate`, `text`, `shortcut`, `open` at $.group");

  // No member is required, so an empty object gives the default request.
  EXPECT_EQ(decode_observe_request(parsed("{}")).value(), ObserveRequest{});
  auto full = decode_observe_request(
      parsed(R"({"include":"both","window":null,"find":"Save","region":{"x":1,"y":2,"width":3,"height":4}})"));
  // The members are read through the arrow below, which needs a request that was really decoded.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->include, Include::both);
  // A null window counts as not given, unlike a null include, which is refused further down.
  EXPECT_FALSE(full->window);
  EXPECT_EQ(full->find, "Save");
  // The extra parentheses keep the macro from taking the commas inside the braces as separators
  // between its arguments.
  EXPECT_EQ(full->region, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(decode_observe_request(parsed(R"({"include":"none"})")).error().message,
            "unknown variant `none`, expected one of `auto`, `both`, `controls`, `screenshot` at $.include");
  // No lower-casing takes place here, whereas a batch's observe accepts "A11Y" or " Screenshots ".
  // The two vocabularies differ too: none is a choice for a batch but not for include.
  EXPECT_EQ(decode_observe_request(parsed(R"({"include":"Screenshot"})")).error().message,
            "unknown variant `Screenshot`, expected one of `auto`, `both`, `controls`, `screenshot` at $.include");
  EXPECT_EQ(decode_observe_request(parsed(R"({"include":null})")).error().message,
            "invalid type: null, expected a variant name at $.include");
  // The path runs through the nested rectangle, so the message points at the width and not just at
  // region.
  EXPECT_EQ(decode_observe_request(parsed(R"({"region":{"x":1,"y":2,"width":3.5,"height":4}})")).error().message,
            "invalid type: floating point `3.5`, expected i32 at $.region.width");
  // Unknown members are refused here, although rectangles, targets and needs ignore theirs.
  EXPECT_EQ(decode_observe_request(parsed(R"({"zoom":2})")).error().message,
            "unknown field `zoom`, expected one of `include`, `window`, `find`, `read`, `more`, `region` at $");
}

TEST(SurfaceRecords, OriginsAndSites) {
  // An origin keeps scheme, host and a port that is not the scheme's default: 443 is dropped for
  // https and 80 for http, but 8080 stays. Hosts are normalised, so different spellings meet in
  // one id. In 0x7f.1 the first part is 127 and the 1 fills the remaining three bytes, giving
  // 127.0.0.1. In the IPv6 address with two zero runs of equal length, the first is shortened to
  // `::`.
  const std::vector<std::pair<std::string, std::string>> origins = {
      {"https://WWW.Example.COM:443/a/b?q=1#f", "https://www.example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"HTTP://example.com:80", "http://example.com"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://[::FFFF:1.2.3.4]:81/", "http://[::ffff:102:304]:81"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
      {"file:///etc/hosts", ""},
      {"about:blank", ""},
      {"chrome://settings", ""},
      {"not a url", ""},
      {"https://", ""},
      {"http://exa mple.com/", ""},
  };
  for (const auto& [url, id] : origins) {
    auto target = Target::origin(url);
    // A missing target is compared as an empty string, so the rows with an empty second text are
    // those that must give no origin.
    EXPECT_EQ(target ? target->id : std::string(), id) << url;
    if (target) {
      EXPECT_EQ(target->kind, TargetKind::origin);
    }
  }
  auto site = Target::site("https://www.Example.com:8443/x");
  ASSERT_TRUE(site);
  // The id keeps port 8443, while the label next to it is the bare host; approvals go by the first
  // and the second is for showing.
  EXPECT_EQ(site->first.id, "https://www.example.com:8443");
  EXPECT_EQ(site->second, "www.example.com");
  EXPECT_FALSE(Target::site("file:///x"));
}

TEST(SurfaceRecords, GroupsAreDistinctAndInHeadingOrder) {
  // Uses decode_batch directly, so none of parse_for's rewrites or checks on the tool come into
  // play. A text that does not decode fails at value().
  auto batch = [](std::string_view text) { return decode_batch(parsed(text)).value(); };
  // The second click adds nothing, as navigate is already listed: four steps give three groups.
  EXPECT_EQ(groups(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"type","text":"a"},)"
                         R"({"kind":"click","x":1,"y":1},{"kind":"key","keys":"enter"}]})")),
            (std::vector<ApprovalGroup>{ApprovalGroup::navigate, ApprovalGroup::text, ApprovalGroup::shortcut}));
  // Open is the first step and still comes last, because the result follows the order of the
  // headings and not that of the steps.
  EXPECT_EQ(groups(batch(R"({"steps":[{"kind":"open","target":"Mail"},{"kind":"set_text","id":"a","text":"b"}]})")),
            (std::vector<ApprovalGroup>{ApprovalGroup::text, ApprovalGroup::open}));
  // Steps without a heading of their own give an empty list, not a default group.
  EXPECT_TRUE(groups(batch(R"({"steps":[{"kind":"move","id":"a"},{"kind":"copy"},{"kind":"wait"}]})")).empty());
}

}  // namespace
}  // namespace kovra::tools_common::surface
