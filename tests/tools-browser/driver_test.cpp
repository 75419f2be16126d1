// The browser driver against a scripted back end: what each step sends, and the checks that keep
// ids and pixels from reaching a page that changed since the model saw it.

#include <gtest/gtest.h>

#include <deque>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_browser/step_sites.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "support/parsed_json.hpp"

namespace kovra::tools_browser::surface {
namespace {

using kovra::testing::parsed;

// Answers every observe with the current page and every act with `act_reply`; keeps what it got.
class ScriptedPage final : public Rpc {
 public:
  json::Value page;
  // Each method other than observe takes one reply from the front. Once the queue is empty the
  // answer is an empty object, which the driver takes as success, so a test lists only the replies
  // it cares about.
  std::deque<json::Value> act_replies;
  // Holds observe calls as well as acts, in the order they came; acts() does the filtering.
  std::vector<std::pair<std::string, json::Value>> sent;

  async::Task<Result<json::Value>> rpc(std::string method, json::Value params) override {
    sent.emplace_back(method, params);
    if (method == "observe") co_return page;
    if (act_replies.empty()) co_return json::Value(json::Object{});
    // Copies the reply out, because pop_front destroys the element that front() refers to.
    auto reply = act_replies.front();
    act_replies.pop_front();
    co_return reply;
  }
  // Writes each act as compact JSON so that tests can compare whole strings. This makes the order
  // of the members part of what is expected.
  std::vector<std::string> acts() const {
    std::vector<std::string> out;
    for (const auto& [method, params] : sent) {
      if (method == "act") out.push_back(json::to_string(params));
    }
    return out;
  }
};

// The page as the model last saw it. The cases rely on its details: e1 has the focus, e3 carries
// no checked state, and of the two options of e4 one has a padded label and the other is disabled.
const char* kForm = R"({"url":"https://shop.test/a","document_id":"d1","observation_id":"o1","width":800,"height":600,
  "capabilities":{"action_response_wait":1},
  "elements":[{"ref":"e1","tag":"input","type":"text","text":"Name"},
              {"ref":"e2","tag":"button","text":"Send"},
              {"ref":"e3","tag":"input","type":"checkbox"},
              {"ref":"e4","tag":"select","options":[{"label":" Pro ","value":"pro"},{"label":"Free","value":"free","disabled":true}]}],
  "focus":{"target":{"element_ref":"e1"}}})";

// The text must decode to a step, since value() is taken without looking at the result first.
ts::Step step(std::string_view text) { return ts::decode_step(parsed(text)).value(); }

struct Outcome {
  std::string failure;  // "" on success, else "kind: reason"
  // Filled on failure too, so a test can tell a step refused before anything was sent from one
  // that failed after an act.
  std::vector<std::string> acts;
};

// Runs the steps in order on one driver and stops at the first failure. The driver is always built
// from kForm, while the back end serves `page`; any difference between the two plays the part of a
// change since the model looked.
Outcome run_steps(std::vector<std::string> steps, const json::Value& page, std::deque<json::Value> replies = {}) {
  async::Runtime runtime;
  // Shared so that the record of calls can still be read here after the driver has been given the
  // back end.
  auto backend = std::make_shared<ScriptedPage>();
  backend->page = page;
  backend->act_replies = std::move(replies);
  Driver driver(parsed(kForm), backend, true);
  Outcome out;
  for (const auto& text : steps) {
    // The driver is the same for each step, so what one step leaves behind, such as a navigation,
    // counts for the next.
    auto done = runtime.block_on(driver.perform(step(text)));
    if (!done) {
      // An error that is not a DriverError has no kind, and its bare message is reported without a
      // prefix.
      const auto failure = ts::DriverError::from(done.error());
      out.failure =
          failure ? std::string(ts::kDriverErrorKindNames[static_cast<int>(failure->kind)]) + ": " + failure->reason
                  : done.error().message;
      break;
    }
  }
  out.acts = backend->acts();
  return out;
}

TEST(BrowserDriver, SendsEachStepAsOneAction) {
  const auto page = parsed(kForm);
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> acts;
  };
  // The toggle cases show a choice by control: e3 is a checkbox without a checked state, so it is
  // set to "true", while e2 is a button and gets a plain click. The key step names no control and
  // goes to the focused e1, with Return sent as Enter. A wait sends no act at all.
  const std::vector<Case> cases = {
      {{R"({"kind":"set_text","id":"e1","text":"Ada"})"},
       {R"({"kind":"fill","target":"e1","value":"Ada","observation_id":"o1","response_wait_ms":3000})"}},
      {{R"({"kind":"toggle","id":"e3"})"},
       {R"({"kind":"set_checked","target":"e3","value":"true","observation_id":"o1","response_wait_ms":3000})"}},
      {{R"({"kind":"toggle","id":"e2"})"},
       {R"({"kind":"click","target":"e2","observation_id":"o1","response_wait_ms":3000})"}},
      {{R"({"kind":"select","id":"e4","option":"pro"})"},
       {R"({"kind":"select_option","target":"e4","value":"pro","observation_id":"o1","response_wait_ms":3000})"}},
      {{R"({"kind":"key","keys":"Return"})"},
       {R"({"kind":"press","target":"e1","value":"Enter","observation_id":"o1","response_wait_ms":3000})"}},
      {{R"({"kind":"wait","seconds":1})"}, {}},
  };
  for (const auto& c : cases) {
    const auto out = run_steps(c.steps, page);
    EXPECT_EQ(out.failure, "") << c.steps[0];
    EXPECT_EQ(out.acts, c.acts) << c.steps[0];
  }
}

TEST(BrowserDriver, RefusesStepsThatNoLongerFitThePage) {
  // Element 1 is e2. Only its text changes, so the ref still resolves but names a different
  // control.
  auto renamed = parsed(kForm);
  renamed.as_object()["elements"].as_array()[1].as_object()["text"] = "Delete";
  // Only the address changes; the document and observation ids stay the same, so the address alone
  // must be enough to make the step stale.
  auto moved = parsed(kForm);
  moved.as_object()["url"] = "https://shop.test/b";
  struct Case {
    std::vector<std::string> steps;
    json::Value page;
    std::string failure;
    // Zero unless a case says otherwise: a refused step must not have reached the page.
    std::size_t acts = 0;
  };
  // The renamed e2 refuses a press but still takes set_text, which sends its one act. After a
  // navigate, the id of the old page is stale even though the back end keeps serving the same
  // page; the single act counted there is the navigation. The disabled option "Free" is refused as
  // if it did not exist.
  const std::vector<Case> cases = {
      {{R"({"kind":"press","id":"e2"})"}, renamed, "stale: e2 is now a different control than the one observed."},
      {{R"({"kind":"set_text","id":"e2","text":"x"})"}, renamed, "", 1},
      {{R"({"kind":"press","id":"e9"})"}, parsed(kForm),
       "stale: e9 is not a control of the page you last observed. Use an id from the latest observation."},
      {{R"({"kind":"press","id":"e1"})"}, moved, "stale: " + std::string(text::kPageChanged)},
      {{R"({"kind":"navigate","url":"https://other.test/"})", R"({"kind":"press","id":"e1"})"}, parsed(kForm),
       "stale: " + std::string(text::kPageChanged), 1},
      {{R"({"kind":"scroll","x":0,"y":0,"dx":3,"dy":2})"}, parsed(kForm),
       "unsupported: The browser scrolls the page up or down: use dy only."},
      {{R"({"kind":"key","keys":"ctrl+a"})"}, parsed(kForm),
       "unsupported: The browser takes one key at a time (enter, tab, escape, arrows, a character), not \"ctrl+a\"."},
      {{R"({"kind":"click","x":1,"y":2})"}, parsed(kForm),
       "unsupported: Pixel steps use a screenshot, and none has been shown for this page. Call browser_observe with "
       "include=both and use its pixels, or act on a control id."},
      {{R"({"kind":"select","id":"e4","option":"Free"})"}, parsed(kForm),
       "unsupported: e4 has no option named \"Free\". Use one of the option names the observation lists."},
      {{R"({"kind":"copy"})"}, parsed(kForm), "unsupported: copy is not a browser step."},
  };
  for (const auto& c : cases) {
    const auto out = run_steps(c.steps, c.page);
    EXPECT_EQ(out.failure, c.failure) << c.steps.back();
    EXPECT_EQ(out.acts.size(), c.acts) << c.steps.back();
  }
}

TEST(BrowserDriver, ReadsTheReplyAndSharesTheWaitBudget) {
  const auto out = run_steps({R"({"kind":"scroll","x":0,"y":0,"dx":0,"dy":-7})"}, parsed(kForm),
                             {parsed(R"({"settlement":{"status":"pending","wait_ms":4500}})")});
  EXPECT_EQ(out.failure, "");
  // A dy of -7 ends in five scroll acts, not seven. This has to be an ASSERT, because the next
  // lines index into the list.
  ASSERT_EQ(out.acts.size(), 5u);
  EXPECT_EQ(out.acts[0], R"({"kind":"scroll","value":"up","observation_id":"o1","response_wait_ms":3000})");
  // The first act may wait 3000 ms. Its reply reports a wait of 4500 ms, and the next act is then
  // left with 1500 ms instead of a fresh 3000.
  EXPECT_EQ(out.acts[1], R"({"kind":"scroll","value":"up","observation_id":"o1","response_wait_ms":1500})");
  struct Case {
    std::string reply;
    std::string failure;
  };
  // needs_user wins over a failed outcome, and a prompt replaces the default sentence. An empty
  // reason is kept as it is, while a missing one falls back to the code.
  const std::vector<Case> cases = {
      {R"({"needs_user":true})", "blocked: The user has to do this step themselves."},
      {R"({"needs_user":true,"outcome":"failed","prompt":"Solve it"})", "blocked: Solve it"},
      {R"({"outcome":"failed","reason":""})", "failed: "},
      {R"({"outcome":"failed","code":"gone"})", "failed: gone"},
  };
  for (const auto& c : cases) {
    const auto failed = run_steps({R"({"kind":"press","id":"e2"})"}, parsed(kForm), {parsed(c.reply)});
    EXPECT_EQ(failed.failure, c.failure) << c.reply;
  }
}

TEST(StepSites, EachStepActsOnItsOwnSite) {
  const auto page = parsed(R"({"url":"https://shop.test/a","tabs":[{"id":"7","url":"https://mail.test/"}]})");
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> sites;  // "" for unknown
  };
  // A navigate or select_tab step is already counted on the site it leads to, and so is the step
  // after it. about:blank and the unlisted tab 8 give no site. The tab id " 7 " matches despite
  // its spaces. Going back acts on the current site, but where it lands is unknown, so the next
  // step has none.
  const std::vector<Case> cases = {
      {{R"({"kind":"navigate","url":"https://bank.test/"})", R"({"kind":"press","id":"e1"})"},
       {"https://bank.test", "https://bank.test"}},
      {{R"({"kind":"navigate","url":"about:blank"})", R"({"kind":"press","id":"e1"})"}, {"", ""}},
      {{R"({"kind":"select_tab","tab":" 7 "})", R"({"kind":"press","id":"e1"})"},
       {"https://mail.test", "https://mail.test"}},
      {{R"({"kind":"select_tab","tab":"8"})", R"({"kind":"press","id":"e1"})"}, {"", ""}},
      {{R"({"kind":"back"})", R"({"kind":"press","id":"e1"})"}, {"https://shop.test", ""}},
  };
  for (const auto& c : cases) {
    std::vector<ts::Step> steps;
    for (const auto& text : c.steps) steps.push_back(step(text));
    std::vector<std::string> got;
    for (const auto& site : step_sites(&page, steps)) got.push_back(site ? site->target.id : "");
    EXPECT_EQ(got, c.sites) << c.steps[0];
  }
}

}  // namespace
}  // namespace kovra::tools_browser::surface
