// The watches (not built yet: nothing is started).

#include "kovra/runtime/remote_control/overview_watch.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host::control {

void set_connection_state(const std::shared_ptr<RemoteHost>&, std::string_view) {}

void spawn_overview_watch(std::shared_ptr<RemoteHost>, std::uint64_t) {}

void spawn_host_watch(std::shared_ptr<RemoteHost>, std::string, std::int64_t, std::uint64_t) {}

// Removes every trailing "/ws" before adding the overview path, so "host", "host/ws" and
// "host/ws/ws" all give "host/overview/ws". An empty input gives just "/overview/ws".
std::string overview_socket_url(std::string_view socket_url) {
  while (socket_url.ends_with("/ws")) socket_url.remove_suffix(3);
  std::string url(socket_url);
  url += "/overview/ws";
  return url;
}

}  // namespace kovra::runtime::remote_host::control
