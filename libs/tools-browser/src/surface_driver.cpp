// The browser driver's observations, its page cache and the free helpers of its builders.

#include "kovra/tools_browser/surface_driver.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/tools_browser/page_view.hpp"
#include "kovra/tools_browser/step_sites.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools_browser::surface {
namespace {

using ts::DriverError;
using ts::DriverErrorKind;

constexpr std::string_view kObserveTakes = "browser_observe takes include, find and more.";
constexpr std::string_view kBadCursor = "`more` must be the value the previous observation returned.";


std::string not_observed(const Error& error) { return "The browser could not be observed: " + error.message; }

bool has_screenshot(const json::Value& snapshot) { return member_or_null(snapshot, "image_base64").is_string(); }

// Common base of the requests sent by `fresh_page` and `observe`, which then add offsets and
// queries. `appears` builds its own parameters and sends no option limit.
json::Object observe_params(bool screenshot) {
  json::Object params;
  params["projection"] = "compact";
  params["screenshot"] = screenshot;
  params["option_limit"] = kOptionLimit;
  return params;
}

// No controls and no text: nothing for the model but a screenshot.
bool empty_page(const json::Value& reply) {
  // The checks run in order: one listed element makes the page non-empty, then a "main_text"
  // string decides alone, and "text" is consulted only when "main_text" is not a string.
  const auto& elements = member_or_null(reply, "elements");
  if (elements.is_array() && !elements.get_array().empty()) return false;
  const auto& main = member_or_null(reply, "main_text");
  if (main.is_string()) return unicode::is_blank(main.get_string());
  const auto& text = member_or_null(reply, "text");
  return !text.is_string() || unicode::is_blank(text.get_string());
}

// Looks at the top level first, then inside "viewport", and falls back to 0. A reply with no
// "width" but a viewport width of 1280 gives 1280.
std::uint32_t dimension(const json::Value& reply, std::string_view name) {
  auto direct = view::natural(&member_or_null(reply, name));
  if (!direct) direct = view::natural(&member_or_null(member_or_null(reply, "viewport"), name));
  return static_cast<std::uint32_t>(direct.value_or(0));
}

ts::Observation observation_of(const json::Value& reply) {
  ts::Observation out;
  out.screen = ts::Size{dimension(reply, "width"), dimension(reply, "height")};
  out.windows = tab_windows(&reply);
  const auto& appeared = member_or_null(reply, "appeared_text");
  if (appeared.is_array()) {
    for (const auto& entry : appeared.get_array()) {
      if (entry.is_string()) out.appeared.emplace_back(entry.get_string());
    }
  }
  return out;
}

bool is_found(const json::Value& query) {
  const auto& found = member_or_null(query, "found");
  return found.is_bool() && found.get_bool();
}

}  // namespace

Error driver_error(ts::DriverErrorKind kind, std::string reason) {
  return ts::DriverError{kind, std::move(reason)}.error();
}

// `shown` may be empty: then `same_view` adds nothing, `plan` starts from no known site and
// `enters_password` answers false.
Driver::Driver(std::optional<json::Value> shown, std::shared_ptr<Rpc> backend, bool continue_view)
    : shown_(std::move(shown)), backend_(std::move(backend)), continue_view_(continue_view) {}

// Repeats the element offset and text query of the shown snapshot, so that the reply covers the
// same slice of the page. Once a navigation has been noticed that slice belongs to another page,
// and `params` is left as it was.
void Driver::same_view(json::Object& params) const {
  if (!shown_ || navigated_) return;
  params["element_offset"] = view::natural(&member_or_null(*shown_, "element_offset")).value_or(0);
  const auto& literal = member_or_null(member_or_null(*shown_, "text_query"), "literal");
  if (literal.is_string()) params["text_query"] = literal;
}

// The pointer refers into `page_`, so a caller must finish with it before anything replaces or
// resets the cache, such as another `observe` or `appears`.
async::Task<Result<const json::Value*>> Driver::fresh_page(bool screenshot) {
  // A cached page that has an image serves both kinds of call; one without an image is fetched
  // again only when a screenshot is wanted.
  if (page_ && (!screenshot || has_screenshot(*page_))) co_return &*page_;
  auto params = observe_params(screenshot);
  same_view(params);
  std::string method = "observe";
  auto reply = co_await backend_->rpc(std::move(method), std::move(params));
  if (!reply) co_return driver_error(DriverErrorKind::stale, not_observed(reply.error()));
  page_ = std::move(*reply);
  if (shown_) {
    // A change of either the document id or the url counts as navigation. When both snapshots lack
    // a document id, the two nulls compare equal and the url decides.
    const bool same_document = member_or_null(*page_, "document_id") == member_or_null(*shown_, "document_id");
    if (!same_document || member_or_null(*page_, "url") != member_or_null(*shown_, "url")) navigated_ = true;
  }
  co_return &*page_;
}

async::Task<Result<ts::Observed>> Driver::observe(ts::ObserveRequest request) {
  if (request.window || request.read || request.region) {
    co_return driver_error(DriverErrorKind::unsupported, std::string(kObserveTakes));
  }
  const bool screenshot = request.include == ts::Include::both || request.include == ts::Include::screenshot;
  auto params = observe_params(screenshot);
  // The cursor holds two offsets, one for elements and one for text. One that does not parse is
  // refused before anything is sent.
  if (request.more) {
    const auto cursor = view::parse_cursor(*request.more);
    if (!cursor) co_return driver_error(DriverErrorKind::unsupported, std::string(kBadCursor));
    params["element_offset"] = cursor->first;
    params["text_offset"] = cursor->second;
    // Paging on without a new `find` repeats the query of the shown snapshot, so that the next
    // slice is requested under the same filter. A new `find` sets its own query below.
    if (!request.find && shown_) {
      const auto& literal = member_or_null(member_or_null(*shown_, "text_query"), "literal");
      if (literal.is_string()) params["text_query"] = literal;
    }
  }
  if (request.find) params["text_query"] = *request.find;
  if (continue_view_) {
    // Skipped for `find` and `more`, because `same_view` writes the element offset and possibly
    // the query: a cursor at element 40 would be overwritten by the shown offset, say 0.
    if (!request.find && !request.more) same_view(params);
    // Naming the shown observation lets the reply report text that appeared after it, which
    // `observation_of` collects from "appeared_text".
    if (shown_) {
      const auto& id = member_or_null(*shown_, "observation_id");
      if (id.is_string()) params["appeared_since"] = id;
    }
  }
  std::string method = "observe";
  // Sends a copy, because `params` is needed again if the screenshot retry below takes place.
  json::Object sent = params;
  auto reply = co_await backend_->rpc(std::move(method), std::move(sent));
  if (!reply) co_return driver_error(DriverErrorKind::failed, not_observed(reply.error()));
  // With automatic content, a page without controls or text is requested once more with a
  // screenshot, since the first reply gives the model nothing. A `find` is exempt, as an empty
  // reply may only mean no match. If the second request fails, the whole observation fails.
  if (empty_page(*reply) && request.include == ts::Include::auto_ && !screenshot && !request.find) {
    params["screenshot"] = true;
    std::string again = "observe";
    reply = co_await backend_->rpc(std::move(again), std::move(params));
    if (!reply) co_return driver_error(DriverErrorKind::failed, not_observed(reply.error()));
  }
  ts::Observed out{observation_of(*reply), std::nullopt};
  // The copy must come before the move, or the cache would receive a moved-from value. From here
  // `windows` and `target` answer from this page without a new request.
  page_ = *reply;
  latest_ = std::move(*reply);
  co_return out;
}

async::Task<Result<std::vector<ts::Window>>> Driver::windows() {
  auto page = co_await fresh_page(false);
  if (!page) co_return std::move(page).error();
  co_return tab_windows(*page);
}

async::Task<Result<bool>> Driver::appears(std::string text) {
  // The cache is dropped because the page may have changed since it was filled. The reply below is
  // not stored either, as it is narrowed by the query; the next `fresh_page` therefore asks again.
  page_.reset();
  json::Object params;
  params["projection"] = "compact";
  params["screenshot"] = false;
  params["text_query"] = text;
  std::string method = "observe";
  auto reply = co_await backend_->rpc(std::move(method), std::move(params));
  if (!reply) co_return driver_error(DriverErrorKind::failed, not_observed(reply.error()));
  if (is_found(member_or_null(*reply, "text_query")) || is_found(member_or_null(*reply, "main_text_query"))) {
    co_return true;
  }
  // Without a found flag, an element listed in reply to the query still counts as the text
  // appearing.
  const auto& elements = member_or_null(*reply, "elements");
  co_return elements.is_array() && !elements.get_array().empty();
}

// Looks the field up in the shown snapshot and sends no request. Steps other than SetText, an id
// that is not listed and a driver without a snapshot all give false.
async::Task<Result<bool>> Driver::enters_password(ts::Step step) {
  const auto* fill = step.as<ts::step::SetText>();
  if (fill == nullptr || !shown_) co_return false;
  const auto* found = element(*shown_, fill->id);
  if (found == nullptr) co_return false;
  const auto& type = member_or_null(*found, "type");
  co_return type.is_string() && type.get_string() == "password";
}

async::Task<std::optional<ts::LabelledTarget>> Driver::target(ts::Step step) {
  // Navigate and NewTab carry their own address, so they are answered without observing the page.
  if (const auto* go = step.as<ts::step::Navigate>()) co_return site_of(go->url);
  if (const auto* open = step.as<ts::step::NewTab>()) co_return site_of(open->url);
  auto page = co_await fresh_page(false);
  // A failed observation is reported as no target; its error is not passed on.
  if (!page) co_return std::nullopt;
  const json::Value* source = *page;
  if (step.as<ts::step::SelectTab>() != nullptr) {
    // `step_sites` returns one entry per step, so a list of one step has a front entry, empty when
    // the tab is unknown.
    auto sites = step_sites(source, {step});
    co_return sites.front();
  }
  const auto& url = member_or_null(*source, "url");
  if (!url.is_string()) co_return std::nullopt;
  co_return site_of(url.get_string());
}

// Works from the shown snapshot and not the live page, unlike `target`, and therefore sends no
// request.
async::Task<std::vector<std::optional<ts::LabelledTarget>>> Driver::plan(std::vector<ts::Step> steps) {
  co_return step_sites(shown_ ? &*shown_ : nullptr, steps);
}

// Completes at once, whatever the duration.
async::Task<Result<void>> Driver::settle(async::Duration) { co_return ok(); }

// Both arguments are ignored; the choice depends only on `pixels_used_`.
ts::Include Driver::after_batch_include(bool, bool) const {
  return pixels_used_ ? ts::Include::both : ts::Include::controls;
}

std::vector<ts::Need> needs(const json::Value* snapshot, const ts::Batch& batch) {
  // The sites line up with `batch.steps` by index, because `step_sites` adds exactly one entry per
  // step.
  return ts::needs_of(batch, step_sites(snapshot, batch.steps));
}

void attach(json::Object& result, const json::Value& snapshot) {
  const auto& image = member_or_null(snapshot, "image_base64");
  // Without an image `result` stays untouched, so it does not get an observation id or a screen
  // size either. With one, members the snapshot lacks are written as null.
  if (!image.is_string()) return;
  result["image_base64"] = image;
  result["content_type"] = member_or_null(snapshot, "content_type");
  result["observation_id"] = member_or_null(snapshot, "observation_id");
  result["screen"] = json::Object{{"width", member_or_null(snapshot, "width")},
                                  {"height", member_or_null(snapshot, "height")}};
}

std::vector<std::string> labels(const ts::Batch& batch, const json::Value* snapshot) {
  std::vector<std::string> out;
  auto lookup = [snapshot](std::string_view id) { return control_name(snapshot, id); };
  for (const auto& s : batch.steps) out.push_back(ts::label_with(s, lookup));
  return out;
}

}  // namespace kovra::tools_browser::surface
