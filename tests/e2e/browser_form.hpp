#pragma once
// The form scenario both browser modes are shown with: a sign-up form whose submission the page
// server records, and the lookups the tests make in a page record and in the run's results.

#include <map>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "support/page_server.hpp"

namespace kovra::e2e {

inline constexpr std::string_view kFormPage =
    "<!doctype html><html><head><title>Sign up</title></head><body><h1>Sign up</h1>"
    "<form action=\"/submitted\" method=\"get\"><label for=\"name\">Name</label><input id=\"name\" name=\"name\">"
    "<label for=\"plan\">Plan</label><select id=\"plan\" name=\"plan\"><option value=\"free\">Free</option>"
    "<option value=\"pro\">Pro</option></select><button type=\"submit\">Send</button></form></body></html>";
inline constexpr std::string_view kSubmittedPage =
    "<!doctype html><html><head><title>Thanks</title></head><body><p>Thanks, we got it.</p></body></html>";
// Where the form goes when the model signs Ada Lovelace up on the Pro plan.
inline constexpr std::string_view kSubmittedTarget = "/submitted?name=Ada+Lovelace&plan=pro";

inline std::map<std::string, std::string> form_pages() {
  return {{"/form.html", std::string(kFormPage)}, {"/submitted", std::string(kSubmittedPage)}};
}

// The control of a page record whose text is `text`; null when there is none.
inline const json::Value* control_named(const json::Value& snapshot, std::string_view text) {
  for (const auto& element : snapshot.at("elements").as_array()) {
    if (element.at("text") == json::Value(text)) return &element;
  }
  return nullptr;
}

// The id of the control line of a browser tool result that names `label`; empty when none does.
inline std::string control_id(const json::Value& result, std::string_view label) {
  const auto* controls = result.as_object().if_contains("controls");
  if (controls == nullptr || !controls->is_array()) return {};
  const std::string quoted = "\"" + std::string(label) + "\"";
  for (const auto& line : controls->as_array()) {
    if (!line.is_string()) continue;
    const std::string_view text = line.as_string();
    if (text.find(quoted) != std::string_view::npos) return std::string(text.substr(0, text.find(' ')));
  }
  return {};
}

// The model's batch that fills and submits the form, given the ids it observed.
inline json::Array sign_up_steps(const std::string& name, const std::string& plan, const std::string& send) {
  json::Array steps;
  steps.emplace_back(json::Object{{"kind", "set_text"}, {"id", name}, {"text", "Ada Lovelace"}});
  steps.emplace_back(json::Object{{"kind", "select"}, {"id", plan}, {"option", "Pro"}});
  steps.emplace_back(json::Object{{"kind", "press"}, {"id", send}});
  return steps;
}

// Whether the form's GET reached the page server with what the model typed.
inline bool form_submitted(const kovra::testing::PageServer& pages) {
  for (const auto& target : pages.targets()) {
    if (target.find(kSubmittedTarget) == 0) return true;
  }
  return false;
}

}  // namespace kovra::e2e
