// The Studio core idle reaper's pass.

#include "kovra/runtime/services/studio_idle_reaper.hpp"

namespace kovra::runtime::services::studio {

// Creates the entry on first sight and counts that moment as its last use, so a newly seen core
// gets the whole limit before it can be idle. It takes no lock itself; idle_cores calls it with
// the table's lock held.
CoreUsage& CoreUsageTable::at(const std::string& install_id, Clock::time_point now) {
  auto [it, created] = usage_.try_emplace(install_id);
  if (created) it->second.last_use = now;
  return it->second;
}

const CoreUsage* CoreUsageTable::find(const std::string& install_id) const {
  const auto it = usage_.find(install_id);
  return it == usage_.end() ? nullptr : &it->second;
}

std::vector<std::string> connected_cores(const json::Value& listing) {
  std::vector<std::string> out;
  const auto* entries = listing.if_array();
  if (entries == nullptr) return out;
  for (const auto& entry : *entries) {
    const auto* object = entry.if_object();
    if (object == nullptr) continue;
    const auto* status = object->if_contains("status");
    const auto* id = object->if_contains("id");
    if (status == nullptr || !status->is_string() || status->get_string() != "connected") continue;
    if (id == nullptr || !id->is_string()) continue;
    std::string_view text = id->get_string();
    if (!text.starts_with(kCorePrefix)) continue;
    // Cuts the prefix off, leaving the install id by which the usage table is keyed.
    out.emplace_back(text.substr(kCorePrefix.size()));
  }
  return out;
}

bool is_idle(const CoreUsage& usage, Clock::time_point now, Clock::duration limit) {
  // Active use or an open page keeps a core from being idle, however old its last use.
  if (usage.active != 0 || usage.page_open) return false;
  // A last use later than `now` counts as no time unused, not as a negative span.
  auto unused = now > usage.last_use ? now - usage.last_use : Clock::duration::zero();
  return unused >= limit;
}

std::vector<std::string> idle_cores(const std::vector<std::string>& cores, CoreUsageTable& table,
                                    Clock::time_point now, Clock::duration limit) {
  std::vector<std::string> out;
  for (const auto& install_id : cores) {
    // Locked anew for each core, so other users of the table get in between. The answer can be
    // outdated by the time the caller acts on it.
    std::lock_guard guard(table.lock());
    if (is_idle(table.at(install_id, now), now, limit)) out.push_back(install_id);
  }
  return out;
}

json::Object stopped_event(std::string_view install_id) {
  json::Object data;
  data["id"] = install_id;
  data["running"] = false;
  data["reason"] = "idle";
  return data;
}

}  // namespace kovra::runtime::services::studio
