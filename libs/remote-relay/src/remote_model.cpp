// Settings resolution of remotely asked runs. Members compare as JSON values; a member that is
// absent or null counts as not present.

#include "kovra/remote_relay/remote_model.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace kovra::remote_relay {
namespace {

// Works out the settings of a run whose caller may ask for another provider, model or reasoning
// effort than the host's. resolve_remote_model fills gaps in the request from the host, then
// accepts the pair if it is the host's own or a published one. The host's own pair keeps the
// host's settings; for another pair apply_entry lays the published limits over them. The asked
// effort is checked last. The member helpers return references into their argument or to kNull, so
// that argument must outlive the result.
const json::Value kNull;

const json::Value& member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* found = object != nullptr ? object->if_contains(name) : nullptr;
  return found != nullptr ? *found : kNull;
}

const json::Value& member(const json::Object& object, std::string_view name) {
  const auto* found = object.if_contains(name);
  return found != nullptr ? *found : kNull;
}

bool present(const json::Value& value) { return !value.is_null(); }

// An integer may be held as signed or unsigned, so both forms are read. Zero, negative and
// non-integer values give nothing, and so does an unsigned value above the int64 maximum, which
// the cast could not represent.
std::optional<std::int64_t> positive(const json::Value& value) {
  if (value.is_int64() && value.as_int64() > 0) return value.as_int64();
  if (value.is_uint64() && value.as_uint64() > 0 &&
      value.as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.as_uint64());
  }
  return std::nullopt;
}

// The model's identifier: its id, or its key when it has no id.
const json::Value& identifier(const json::Value& entry) {
  const auto& id = member(entry, "id");
  return present(id) ? id : member(entry, "key");
}

const json::Value* published_entry(const json::Array& published, const json::Value& provider,
                                   const json::Value& model) {
  // The first match wins, and the result points into the published array.
  const auto found = std::find_if(published.begin(), published.end(), [&](const json::Value& entry) {
    return entry.is_object() && member(entry, "provider") == provider && identifier(entry) == model;
  });
  return found != published.end() ? &*found : nullptr;
}

// The published model's limits over the host's settings.
Result<void> apply_entry(json::Object& settings, const json::Object& host, const json::Value& entry,
                         const json::Value& provider, const json::Value& model) {
  const auto context = positive(member(entry, "context_window"));
  const auto host_output = positive(member(host, "max_output_tokens"));
  // These checks come before the first write, so a refusal leaves the settings untouched. The
  // host's output limit is required even when the entry has its own, because it is the ceiling: an
  // entry's 8192 under a host's 4096 gives 4096.
  if (!context || !host_output || member(entry, "supports_tools") != json::Value(true)) {
    return Error::coded("remote_model_requires_host_configuration");
  }
  const auto entry_output = positive(member(entry, "max_output_tokens"));
  settings["provider"] = provider;
  settings["model"] = model;
  settings["context_window"] = *context;
  settings["max_output_tokens"] = entry_output ? std::min(*entry_output, *host_output) : *host_output;
  settings["supports_tools"] = true;
  const auto& vision = member(entry, "supports_vision");
  settings["supports_vision"] = vision.is_bool() ? vision.as_bool() : false;
  // Replaces the effort copied from the host, which was set for another model; without a
  // default_effort it becomes null.
  settings["reasoning_effort"] = member(entry, "default_effort");
  return ok();
}

bool effort_listed(const json::Value* entry, const json::Value& effort) {
  if (entry == nullptr) return false;
  const auto& efforts = member(*entry, "supported_efforts");
  if (!efforts.is_array()) return false;
  const auto& listed = efforts.as_array();
  return std::find(listed.begin(), listed.end(), effort) != listed.end();
}

}  // namespace

Result<json::Object> resolve_remote_model(const json::Object& host, const json::Array& published,
                                          const json::Value& requested) {
  const auto& asked_provider = member(requested, "provider");
  const auto& asked_model = member(requested, "model");
  const json::Value& provider = present(asked_provider) ? asked_provider : member(host, "provider");
  const json::Value& model = present(asked_model) ? asked_model : member(host, "model");
  const json::Value* entry = published_entry(published, provider, model);
  // When nothing is asked for, both values come from the host, so this holds even if the pair is
  // not published.
  const bool own = member(host, "provider") == provider && member(host, "model") == model;
  if (entry == nullptr && !own) return Error::coded("remote_model_not_configured");
  json::Object settings = host;
  // The check above ensures that a pair other than the host's own has an entry to dereference
  // here.
  if (!own) KOVRA_TRY_VOID(apply_entry(settings, host, *entry, provider, model));

  // Looked up directly and not through member, because absent and null differ here: absent keeps
  // the effort settled so far, null clears it.
  const auto* asked = requested.is_object() ? requested.as_object().if_contains("reasoning_effort") : nullptr;
  if (asked == nullptr) return settings;
  if (asked->is_null()) {
    settings["reasoning_effort"] = nullptr;
    return settings;
  }
  // The host's own effort stays acceptable for its own model even when no published entry lists
  // it.
  const bool accepted = effort_listed(entry, *asked) || (own && *asked == member(host, "reasoning_effort"));
  if (!accepted) return Error::coded("remote_effort_unsupported");
  settings["reasoning_effort"] = *asked;
  return settings;
}

}  // namespace kovra::remote_relay
