// Device refusals and failures as typed errors, and their fixed answers.

#include "kovra/tools_common/device_error.hpp"

#include "kovra/agent_core/failure.hpp"

namespace kovra::tools_common::device_error {
namespace {

namespace failure = agent_core::failure;

// A missing field and one that is not a string both read as empty text, so the `from` functions
// below still return a value when a detail is lacking.
std::string text_field(const Error& error, std::string_view name) {
  const json::Value* v = failure::field(error, name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Borrows the JSON writer's escaping, so quotes and line breaks in a message stay visible in debug
// output. The flush must come before out is returned.
std::string quoted_text(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(text);
  w.flush();
  return out;
}

}  // namespace

Error Rejected::error() const { return failure::make(kType, "device_rejected", message); }

// The error type decides, not the code. Only the message has to be carried over, since the code is
// fixed.
std::optional<Rejected> Rejected::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  return Rejected{error.message};
}

std::string Rejected::debug() const { return "Rejected(" + quoted_text(message) + ")"; }

std::string ObservationRejected::text() const { return code + ": " + reason; }

// Code and reason travel as separate fields besides the joined text, so `from` gets them back
// without splitting at ": ", which could also occur inside a reason.
Error ObservationRejected::error() const {
  json::Object fields;
  fields["code"] = code;
  fields["reason"] = reason;
  return failure::make(kType, code, text(), std::move(fields));
}

std::optional<ObservationRejected> ObservationRejected::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  return ObservationRejected{text_field(error, "code"), text_field(error, "reason")};
}

std::string ObservationRejected::debug() const {
  return "ObservationRejected { code: " + quoted_text(code) + ", reason: " + quoted_text(reason) + " }";
}

// Says in several ways that nothing was done: `executed` is false and `dispatched_steps` is 0.
// Compare ObservationFailed, where the observation did run.
json::Value ObservationRejected::response() const {
  json::Object out;
  out["status"] = "rejected";
  out["outcome"] = "rejected";
  out["code"] = code;
  out["reason"] = reason;
  out["executed"] = false;
  out["dispatched_steps"] = 0;
  out["retry_requires_observation"] = true;
  out["instruction"] =
      "Inspect a fresh authorized observation and choose an available target or crop. No input was dispatched; this "
      "rejection does not mean the device disconnected.";
  return out;
}

// With source "desktop" and reason "timeout" this gives "desktop_observation_failed: timeout". The
// suffix is also spelt out in error() and response(), so all three have to change together.
std::string ObservationFailed::text() const { return source + "_observation_failed: " + reason; }

Error ObservationFailed::error() const {
  json::Object fields;
  fields["source"] = source;
  fields["reason"] = reason;
  return failure::make(kType, source + "_observation_failed", text(), std::move(fields));
}

// The code is not read back because it can be rebuilt from `source`.
std::optional<ObservationFailed> ObservationFailed::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  return ObservationFailed{text_field(error, "source"), text_field(error, "reason")};
}

std::string ObservationFailed::debug() const {
  return "ObservationFailed { source: " + quoted_text(source) + ", reason: " + quoted_text(reason) + " }";
}

json::Value ObservationFailed::response() const {
  json::Object out;
  out["status"] = "failed";
  out["outcome"] = "failed";
  out["code"] = source + "_observation_failed";
  out["source"] = source;
  out["reason"] = reason;
  // True because the observation was attempted; `input_dispatched` carries the separate fact that
  // no input was sent.
  out["executed"] = true;
  out["input_dispatched"] = false;
  out["instruction"] =
      "This read-only observation failed. Inspect the diagnostic and current device readiness before requesting a "
      "fresh authorized observation. No input was attempted. Do not replay completed or uncertain actions.";
  return out;
}

// The answer for a plain refusal, which has no code: the message goes under `error`, where the
// observation answers use `reason`.
json::Value response(std::string_view message) {
  json::Object out;
  out["status"] = "rejected";
  out["outcome"] = "rejected";
  out["error"] = std::string(message);
  out["executed"] = false;
  out["retry_requires_observation"] = true;
  out["instruction"] =
      "This action was rejected before input dispatch. Obtain a new observation before proposing another action. Do "
      "not claim success.";
  return out;
}

// Tries each typed error in turn and gives nothing for any other error, so the caller can tell a
// device answer from a failure it must handle itself.
std::optional<json::Value> response_for(const Error& error) {
  if (auto rejected = Rejected::from(error)) return response(rejected->message);
  if (auto observation = ObservationRejected::from(error)) return observation->response();
  if (auto failed = ObservationFailed::from(error)) return failed->response();
  return std::nullopt;
}

}  // namespace kovra::tools_common::device_error
