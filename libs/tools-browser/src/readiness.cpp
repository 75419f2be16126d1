// The shared readiness record of a browser back end.

#include "kovra/tools_browser/readiness.hpp"

#include <mutex>

namespace kovra::tools_browser {

// An unset authorization or tab id is written as null, which keeps "not known yet" distinct from
// an explicit false.
json::Value Readiness::to_value() const {
  json::Object out;
  out["transport_connected"] = transport_connected;
  out["tab_authorized"] = tab_authorized ? json::Value(*tab_authorized) : json::Value(nullptr);
  out["tab_id"] = tab_id ? json::Value(*tab_id) : json::Value(nullptr);
  out["session_generation"] = session_generation;
  out["revision"] = revision;
  return out;
}

ReadinessCache::ReadinessCache() : shared_(std::make_shared<Shared>()) {}

// Starts a new generation and returns it. Passing that number to event and disconnected ties their
// reports to this connection. Authorization becomes unknown, not false, until an event arrives.
std::uint64_t ReadinessCache::connected() const {
  std::unique_lock guard(shared_->lock);
  auto& record = shared_->record;
  record.tab_id.reset();
  record.session_generation += 1;
  record.revision += 1;
  record.transport_connected = true;
  record.tab_authorized.reset();
  return record.session_generation;
}

void ReadinessCache::disconnected(std::uint64_t generation) const {
  std::unique_lock guard(shared_->lock);
  auto& record = shared_->record;
  // A late report from an earlier connection must not disturb the current one: after connected
  // returns 6, disconnected(5) changes nothing. A repeated disconnect is ignored too, so revision
  // rises once.
  if (generation != record.session_generation || !record.transport_connected) return;
  record.transport_connected = false;
  record.tab_authorized = false;
  record.tab_id.reset();
  record.revision += 1;
}

// The frame is checked before the lock is taken, and anything but a well-formed readiness event is
// dropped without effect.
void ReadinessCache::event(std::uint64_t generation, const json::Value& frame) const {
  const auto* object = frame.if_object();
  if (object == nullptr) return;
  const auto* name = object->if_contains("event");
  if (name == nullptr || !name->is_string() || name->get_string() != "browser.readiness") return;
  const auto* authorized = object->if_contains("tab_authorized");
  if (authorized == nullptr || !authorized->is_bool()) return;
  std::optional<std::string> tab;
  if (const auto* id = object->if_contains("tab_id"); id != nullptr && id->is_string())
    tab = std::string(id->get_string());

  std::unique_lock guard(shared_->lock);
  auto& record = shared_->record;
  if (generation != record.session_generation || !record.transport_connected) return;
  // An unset optional differs from both true and false, so the first event after connecting raises
  // revision. An identical repeat leaves it alone.
  if (record.tab_authorized != authorized->get_bool()) {
    record.tab_authorized = authorized->get_bool();
    record.tab_id = std::move(tab);
    record.revision += 1;
  } else if (record.tab_id != tab) {
    record.tab_id = std::move(tab);
    record.revision += 1;
  }
}

Readiness ReadinessCache::snapshot() const {
  std::shared_lock guard(shared_->lock);
  return shared_->record;
}

}  // namespace kovra::tools_browser
