// kovra-native-host: the browser extension's native messaging host. It lives as long as the
// extension's native port: it connects to the runtime named by the descriptor, announces itself to
// the extension, and relays messages both ways until either side goes away.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/uuid.hpp"
#include "native_host.hpp"

namespace {

void announce(const kovra::native_host::Link& link, const std::string& readiness_id) {
  namespace json = kovra::json;
  json::Object connected;
  connected["event"] = "connected";
  connected["protocol_version"] = 1;
  kovra::native_host::write_message(STDOUT_FILENO, json::to_string(connected));
  if (!link.offers_readiness) return;
  json::Object params;
  params["readiness_events_v1"] = true;
  json::Object request;
  request["id"] = readiness_id;
  request["method"] = "status";
  request["params"] = std::move(params);
  kovra::native_host::write_message(STDOUT_FILENO, json::to_string(request));
}

}  // namespace

int main(int argc, char** argv) {
  // A browser that closed its end of the port must end the relay, not the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto link = kovra::native_host::start(argc, argv);
  if (!link) {
    std::fprintf(stderr, "Error: %s\n", link.error().message.c_str());
    return 1;
  }
  const std::string readiness_id = "readiness-" + kovra::uuid::v4();
  announce(*link, readiness_id);
  kovra::native_host::relay(*link, readiness_id);
  // The abandoned pump may still hold a blocking read: leave without unwinding it.
  std::fflush(stderr);
  ::_exit(0);
}
