// Refusals and their causes.

#include "kovra/studio_package/package_errors.hpp"

#include <memory>
#include <utility>

#include <boost/json/object.hpp>

namespace kovra::studio_package {
namespace {

// with_cause writes under this key and cause_text reads from it.
constexpr std::string_view kCauseParam = "cause";

}  // namespace

// The cause is flattened to text before it is stored. If B was caused by A and C by B, the stored
// string is "B: A" and error_text gives "C: B: A".
Error with_cause(Error::Code code, std::string message, const Error& cause) {
  boost::json::object params;
  params.emplace(kCauseParam, error_text(cause));
  return Error::coded(code, message, std::move(params));
}

Error refused(std::string sentence) { return Error::coded(kRefusedCode, std::move(sentence)); }

Error refused(std::string sentence, const Error& cause) {
  return with_cause(kRefusedCode, std::move(sentence), cause);
}

Error damaged() { return Error::coded(kDamagedCode); }

// The code doubles as the message, so the cause is the only readable detail.
Error damaged(const Error& cause) {
  return with_cause(kDamagedCode, std::string(kDamagedCode), cause);
}

// Empty when there are no params, no cause, or a cause that is not a string; error_text then
// returns the message alone, with no trailing colon.
std::string cause_text(const Error& error) {
  if (!error.params) return {};
  const auto* cause = error.params->if_contains(kCauseParam);
  if (cause == nullptr || !cause->is_string()) return {};
  return std::string(cause->get_string());
}

std::string error_text(const Error& error) {
  std::string cause = cause_text(error);
  if (cause.empty()) return error.message;
  return error.message + ": " + cause;
}

}  // namespace kovra::studio_package
