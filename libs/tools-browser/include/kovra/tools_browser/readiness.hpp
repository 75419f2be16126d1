#pragma once
// The readiness record of one browser back end: whether a link is up, whether the extension's tab
// is authorized and which tab it is. Every new link starts a generation, so the late end of an old
// link never clears the state of a newer one. The run host and the status reads take snapshots.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::tools_browser {

struct Readiness {
  bool transport_connected = false;
  std::optional<bool> tab_authorized;
  std::optional<std::string> tab_id;
  std::uint64_t session_generation = 0;
  std::uint64_t revision = 0;
  bool operator==(const Readiness&) const = default;

  // {transport_connected, tab_authorized, tab_id, session_generation, revision}.
  json::Value to_value() const;
};

// A cheaply copied handle to one shared record.
class ReadinessCache {
 public:
  ReadinessCache();

  // A new link: the tab is unknown again. Answers the link's generation.
  std::uint64_t connected() const;
  // The end of the link of `generation`; nothing when a newer link has connected since.
  void disconnected(std::uint64_t generation) const;
  // A `browser.readiness` event frame of the link of `generation`.
  void event(std::uint64_t generation, const json::Value& frame) const;
  Readiness snapshot() const;

 private:
  struct Shared {
    mutable std::shared_mutex lock;
    Readiness record;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kovra::tools_browser
