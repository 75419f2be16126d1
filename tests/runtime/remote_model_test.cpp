// The settings of remotely asked runs: the host's own model untouched, another published model
// with its limits applied, and the refusals of models and efforts the host does not offer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/remote_relay/remote_model.hpp"

namespace kovra::remote_relay {
namespace {

json::Value model_json(std::string_view text) { return json::parse(text).value(); }

TEST(RemoteModel, ResolvesTheHostsOwnOrAPublishedModel) {
  const json::Object host =
      model_json(R"({"provider":"p","model":"m","context_window":1000,"max_output_tokens":4096,"supports_tools":true,)"
             R"("supports_vision":true,"reasoning_effort":"low","locale":"vi"})")
          .as_object();
  const json::Array published =
      model_json(R"([{"provider":"p","id":"m","context_window":5,"supports_tools":true},)"
             R"({"provider":"q","id":"big","key":"alias","context_window":200000,"max_output_tokens":8192,)"
             R"("supports_tools":true,"default_effort":"medium","supported_efforts":["medium","high"]},)"
             R"({"provider":"q","key":"keyed","context_window":9,"max_output_tokens":0,"supports_tools":true,)"
             R"("supports_vision":"yes"},)"
             R"({"provider":"q","id":"no-tools","context_window":9,"supports_tools":false},)"
             R"({"provider":"q","id":"no-window","supports_tools":true}])")
          .as_array();
  const std::string own = json::to_string(json::Value(host));
  struct Case {
    const char* asked;
    std::string answer;  // the settings, or the error code
  };
  const std::vector<Case> cases = {
      {"null", own},
      {"{}", own},
      // Only the model named: the host's provider, the host's own model, its limits untouched.
      {R"({"model":"m"})", own},
      {R"({"provider":"q","model":"big"})",
       R"({"provider":"q","model":"big","context_window":200000,"max_output_tokens":4096,"supports_tools":true,)"
       R"("supports_vision":false,"reasoning_effort":"medium","locale":"vi"})"},
      // An entry with an id matches by its id only; one without by its key.
      {R"({"provider":"q","model":"alias"})", "remote_model_not_configured"},
      {R"({"provider":"q","model":"keyed"})",
       R"({"provider":"q","model":"keyed","context_window":9,"max_output_tokens":4096,"supports_tools":true,)"
       R"("supports_vision":false,"reasoning_effort":null,"locale":"vi"})"},
      {R"({"provider":"q","model":"no-tools"})", "remote_model_requires_host_configuration"},
      {R"({"provider":"q","model":"no-window"})", "remote_model_requires_host_configuration"},
      {R"({"provider":"q","model":"absent"})", "remote_model_not_configured"},
      {R"({"provider":"q","model":"big","reasoning_effort":"high"})",
       R"({"provider":"q","model":"big","context_window":200000,"max_output_tokens":4096,"supports_tools":true,)"
       R"("supports_vision":false,"reasoning_effort":"high","locale":"vi"})"},
      {R"({"provider":"q","model":"big","reasoning_effort":"low"})", "remote_effort_unsupported"},
      {R"({"reasoning_effort":null})",
       R"({"provider":"p","model":"m","context_window":1000,"max_output_tokens":4096,"supports_tools":true,)"
       R"("supports_vision":true,"reasoning_effort":null,"locale":"vi"})"},
      // The host's own model takes its own effort, and no other unless the entry lists it.
      {R"({"reasoning_effort":"low"})", own},
      {R"({"reasoning_effort":"high"})", "remote_effort_unsupported"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_remote_model(host, published, model_json(c.asked));
    const std::string answer = resolved ? json::to_string(json::Value(*resolved)) : resolved.error().code;
    EXPECT_EQ(answer, c.answer) << c.asked;
  }
  // Another model needs the host's own output limit.
  json::Object unlimited = host;
  unlimited.erase("max_output_tokens");
  EXPECT_EQ(resolve_remote_model(unlimited, published, model_json(R"({"provider":"q","model":"big"})")).error().code,
            "remote_model_requires_host_configuration");
}

}  // namespace
}  // namespace kovra::remote_relay
