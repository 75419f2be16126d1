// Driver calls of the computer host and the answers they make.

#include "kovra/runtime/computer/host_answers.hpp"

#include <algorithm>

#include "kovra/tools_common/sequence.hpp"

namespace kovra::runtime::computer {
namespace {

namespace surface = tools_common::surface;
namespace call = protocol::computer_host::call;

// Starts every answer object with its kind under "answer"; the caller then adds the fields that go
// with that kind.
json::Object answer(std::string_view tag) { return json::Object{{"answer", tag}}; }

// An error the driver did not type: after an input it may have gone out, before one nothing did.
json::Object failed(const Error& error, surface::DriverErrorKind untyped) {
  // An error that already carries a driver kind keeps it. Only an untyped one takes the caller's
  // kind, with its message unchanged: of the calls here, perform passes `uncertain` and the others
  // pass `failed`.
  auto typed = surface::DriverError::from(error);
  if (!typed) typed = surface::DriverError{untyped, error.message};
  auto out = answer("failed");
  out["error"] = typed->to_value();
  return out;
}

// Encodes a target as a two-element array, the target first and its label second, or as null when
// there is none.
json::Value labelled(const std::optional<surface::LabelledTarget>& target) {
  if (!target) return nullptr;
  return json::Array{surface::encode_target(target->target), json::Value(target->label.c_str())};
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(text->c_str()) : json::Value(nullptr);
}

async::Task<json::Object> observe(surface::SurfaceDriver& driver, call::Observe c) {
  auto observed = co_await driver.observe(std::move(c.request));
  if (!observed) co_return failed(observed.error(), surface::DriverErrorKind::failed);
  auto out = answer("observation");
  out["observation"] = surface::encode_observation(observed->observation);
  const auto& shot = observed->screenshot;
  // The key is present even without a screenshot, as null.
  out["screenshot"] =
      shot ? tools_common::sequence::WireScreenshot::from_screenshot(shot->bytes, shot->content_type).to_value()
           : json::Value(nullptr);
  co_return out;
}

async::Task<json::Object> windows(surface::SurfaceDriver& driver) {
  auto listed = co_await driver.windows();
  if (!listed) co_return failed(listed.error(), surface::DriverErrorKind::failed);
  json::Array windows;
  for (const auto& window : *listed) windows.push_back(surface::encode_window(window));
  auto out = answer("windows");
  out["windows"] = std::move(windows);
  co_return out;
}

// Takes the driver's result already awaited, so the yes-or-no calls share one encoding: an error
// becomes a "failed" answer, and a plain false is still a "flag" answer.
async::Task<json::Object> flag(Result<bool> value) {
  if (!value) co_return failed(value.error(), surface::DriverErrorKind::failed);
  auto out = answer("flag");
  out["value"] = *value;
  co_return out;
}

// Tries the alternatives one after another and treats what is left as Settle. A new kind of call
// needs its own branch above that tail, or `std::get` throws there.
async::Task<json::Object> carry_out(surface::SurfaceDriver& driver, protocol::computer_host::Call c) {
  if (auto* o = std::get_if<call::Observe>(&c.value)) co_return co_await observe(driver, std::move(*o));
  if (std::holds_alternative<call::Windows>(c.value)) co_return co_await windows(driver);
  if (auto* p = std::get_if<call::Perform>(&c.value)) {
    auto performed = co_await driver.perform(std::move(p->step));
    if (!performed) co_return failed(performed.error(), surface::DriverErrorKind::uncertain);
    auto out = answer("performed");
    out["text"] = text_or_null(*performed);
    co_return out;
  }
  if (auto* a = std::get_if<call::Appears>(&c.value)) co_return co_await flag(co_await driver.appears(a->name));
  if (auto* e = std::get_if<call::EntersPassword>(&c.value)) {
    co_return co_await flag(co_await driver.enters_password(std::move(e->step)));
  }
  if (auto* n = std::get_if<call::Name>(&c.value)) {
    auto out = answer("name");
    out["name"] = text_or_null(co_await driver.name(n->id));
    co_return out;
  }
  if (auto* t = std::get_if<call::Target>(&c.value)) {
    auto out = answer("target");
    out["target"] = labelled(co_await driver.target(std::move(t->step)));
    co_return out;
  }
  if (auto* p = std::get_if<call::Plan>(&c.value)) {
    json::Array targets;
    // A step without a target still adds its null, so the array keeps the length and order of what
    // the driver returned.
    for (const auto& target : co_await driver.plan(std::move(p->steps))) targets.push_back(labelled(target));
    auto out = answer("plan");
    out["targets"] = std::move(targets);
    co_return out;
  }
  // A budget past the clock's range waits as long as any wait can.
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(async::max_sleep);
  // The comparison is made on unsigned values, before the conversion to signed milliseconds. A
  // budget of 2^64-1 is therefore cut to the longest sleep; converted first, it would turn into -1
  // ms.
  const auto budget = std::chrono::milliseconds(
      std::min<std::uint64_t>(std::get<call::Settle>(c.value).budget_ms, static_cast<std::uint64_t>(longest.count())));
  auto settled = co_await driver.settle(std::chrono::duration_cast<async::Duration>(budget));
  (void)settled;
  co_return answer("settled");
}

}  // namespace

// Returns 0 when `then` is not in the past, because a negative difference would wrap to a huge
// unsigned number. Part milliseconds are dropped: 1,999 microseconds give 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

async::Task<json::Value> answer_call(surface::SurfaceDriver& driver, protocol::computer_host::Call call) {
  auto out = co_await carry_out(driver, std::move(call));
  // Read after the call has run, so input that arrived meanwhile counts. When the driver reports
  // no input, the field is left out.
  if (const auto input = driver.last_user_input()) {
    out["user_input_ms_ago"] = ms_since(*input, std::chrono::steady_clock::now());
  }
  out["knows_targets"] = driver.knows_targets();
  co_return out;
}

// Has the shape of a "failed" answer from `answer_call`, but is built without asking the driver,
// so `knows_targets` is simply false and the time since the last input is absent.
json::Value untrusted_answer() {
  auto out = answer("failed");
  const surface::DriverError refused{surface::DriverErrorKind::failed, std::string(kAccessibilityMissingReason)};
  out["error"] = refused.to_value();
  out["knows_targets"] = false;
  return out;
}

}  // namespace kovra::runtime::computer
