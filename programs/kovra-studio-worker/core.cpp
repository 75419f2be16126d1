/*
 * Loads the scripts into the engine in a fixed order, then reads the declared actions from one
 * global and runs an action through another.
 */
#include "core.hpp"

#include "host_api.hpp"
#include "kovra/embedded/kovra_studio_worker_data.hpp"

namespace kovra::studio_worker {

namespace embedded = kovra::embedded::studio_worker;

EngineOutcome<std::monostate> load_core(Engine& engine, std::vector<HostMember> host, std::string_view core_text) {
  auto polyfill = engine.evaluate(embedded::polyfill_js);
  if (!polyfill.ok) return polyfill;
  // The host object has to exist before the core text runs, so that its top-level code can reach
  // it. A failure here carries a message only, so `stopped` and `out_of_memory` stay false.
  if (auto defined = engine.define_host_object(kHostObjectName, std::move(host)); !defined) {
    EngineOutcome<std::monostate> out;
    out.failure.text = defined.error().message;
    return out;
  }
  auto core = engine.evaluate(core_text);
  if (!core.ok) return core;
  return engine.evaluate(embedded::prelude_js);
}

json::Value declared_actions(Engine& engine) {
  auto text = engine.global_string("__kovraDeclared");
  if (!text) return json::Array{};
  auto parsed = json::parse(*text);
  if (!parsed) return json::Array{};
  return std::move(*parsed);
}

EngineOutcome<std::string> call_action(Engine& engine, std::string_view name, const json::Value& arguments,
                                       const json::Value& context) {
  // Everything crosses as strings, so the arguments and context are serialised to JSON first.
  std::string args[] = {std::string(name), json::to_string(arguments), json::to_string(context)};
  return engine.call_settled("__kovraCall", args);
}

}  // namespace kovra::studio_worker
