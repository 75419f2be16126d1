// The database-free checks of a delegated call, its fingerprint and its tool group.

#include "kovra/runtime/device_tools/device_admission.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "kovra/agent_types/fingerprint.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/device_records.hpp"

namespace kovra::runtime::device_tools {

ToolGroup group_of(std::string_view tool_id) {
  if (tool_id == "browser_observe" || tool_id == "browser_action") return ToolGroup::browser;
  if (tool_id == "desktop_observe" || tool_id == "desktop_action") return ToolGroup::computer;
  return ToolGroup::coding;
}

std::string_view name(ToolGroup group) {
  switch (group) {
    case ToolGroup::browser:
      return "browser";
    case ToolGroup::computer:
      return "computer";
    case ToolGroup::coding:
      break;
  }
  return "coding";
}

namespace {

void write_sorted(json::Writer& out, const json::Value& value) {
  if (const auto* object = value.if_object()) {
    std::vector<const json::Object::value_type*> members;
    members.reserve(object->size());
    for (const auto& member : *object) members.push_back(&member);
    // Byte order of the names: the order of the remote side's sorted maps of UTF-8 text.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    out.raw('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) out.raw(',');
      out.key(members[i]->key());
      write_sorted(out, members[i]->value());
    }
    out.raw('}');
    return;
  }
  if (const auto* array = value.if_array()) {
    out.raw('[');
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out.raw(',');
      write_sorted(out, (*array)[i]);
    }
    out.raw(']');
    return;
  }
  out.value(value);
}

json::Value or_null(const std::optional<json::Value>& value) { return value ? *value : json::Value(nullptr); }

}  // namespace

std::string sorted_compact(const json::Value& value) {
  std::string text;
  {
    json::Writer out(text);
    write_sorted(out, value);
  }
  return text;
}

json::Object fingerprint_payload(const host_contract::DeviceExecute& request, std::string_view host,
                                 std::uint64_t grant_revision, bool jcs) {
  json::Object payload;
  payload.emplace("version", 1);
  payload.emplace("cloud_run_id", request.cloud_run_id ? json::Value(*request.cloud_run_id) : json::Value(nullptr));
  payload.emplace("tool", or_null(request.tool));
  payload.emplace("arguments", or_null(request.arguments));
  payload.emplace("host_id", host);
  payload.emplace("grant_revision", grant_revision);
  if (jcs) payload.emplace("fingerprint_scheme", kJcsScheme);
  return payload;
}

Result<std::string> fingerprint(const host_contract::DeviceExecute& request, std::string_view host,
                                std::uint64_t grant_revision) {
  const auto& scheme = request.fingerprint_scheme;
  if (!scheme || *scheme == kLegacyScheme) {
    return sha256_hex(sorted_compact(fingerprint_payload(request, host, grant_revision, false)));
  }
  if (*scheme == kJcsScheme) {
    return agent_types::fingerprint::digest(fingerprint_payload(request, host, grant_revision, true));
  }
  return Error::coded(admission_code::kSchemeUnsupported);
}

std::optional<DeviceToolsProfile> bound_profile(DeviceToolsState& state) {
  std::lock_guard lock(state.profile_lock);
  return state.profile;
}

namespace {

Result<void> check_scope_fields(const host_contract::DeviceExecute& request, const DeviceToolsProfile& profile) {
  if (request.host_id != profile.host || request.generation != profile.generation ||
      request.grant_revision != profile.grant.revision) {
    return Error::coded(journal_code::kScopeChanged);
  }
  return ok();
}

// The time left until the request's deadline; "device_invocation_expired" once it passed.
Result<std::chrono::milliseconds> remaining_time(const host_contract::DeviceExecute& request, time_text::Instant now) {
  if (!request.expires_at) return Error::coded(admission_code::kMissingDeadline, admission_code::kMissingDeadlineText);
  KOVRA_TRY(const auto deadline, time_text::parse_rfc3339(*request.expires_at));
  const auto left = deadline - now;
  if (left < left.zero()) return Error::coded(admission_code::kExpired);
  return std::chrono::duration_cast<std::chrono::milliseconds>(left);
}

}  // namespace

Result<AdmittedRequest> check_request(const host_contract::DeviceExecute& request,
                                      const std::optional<DeviceToolsProfile>& profile, time_text::Instant now) {
  if (!uuid::reads_as_uuid(request.id)) {
    return Error::coded(journal_code::kInvalidInvocation, journal_code::kInvalidInvocationText);
  }
  if (!profile) return Error::coded(journal_code::kNotEnabled);
  KOVRA_TRY_VOID(check_scope_fields(request, *profile));
  if (!request.cloud_run_id) {
    return Error::coded(admission_code::kMissingCloudRun, admission_code::kMissingCloudRunText);
  }
  KOVRA_TRY(const auto remaining, remaining_time(request, now));
  KOVRA_TRY(auto tool, read_tool_definition(or_null(request.tool)));
  KOVRA_TRY(auto computed, fingerprint(request, profile->host, profile->grant.revision));
  if (computed != request.fingerprint) return Error::coded(journal_code::kConflict);
  AdmittedRequest admitted;
  admitted.id = request.id;
  admitted.profile = std::make_shared<const DeviceToolsProfile>(*profile);
  admitted.cloud_run_id = *request.cloud_run_id;
  admitted.group = group_of(tool.id);
  admitted.tool = std::move(tool);
  admitted.arguments = or_null(request.arguments);
  admitted.fingerprint = std::move(computed);
  admitted.remaining = remaining;
  return admitted;
}

}  // namespace kovra::runtime::device_tools
