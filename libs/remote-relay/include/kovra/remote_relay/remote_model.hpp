#pragma once
// The run settings of a run someone other than the desktop app asks for: another device's new run,
// or an agent whose model the agent tools chose. They start from the host's own settings; another
// model is allowed only when the host publishes it with the limits a run needs.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::remote_relay {

// `host` is the host's settings as a JSON object, `published` the models it publishes (objects
// with provider, id or key, context_window, max_output_tokens, supports_tools, supports_vision,
// default_effort, supported_efforts), `requested` the asked provider, model and reasoning_effort
// (null or {} asks for nothing). Fails with "remote_model_not_configured",
// "remote_model_requires_host_configuration" or "remote_effort_unsupported".
Result<json::Object> resolve_remote_model(const json::Object& host, const json::Array& published,
                                          const json::Value& requested);

}  // namespace kovra::remote_relay
