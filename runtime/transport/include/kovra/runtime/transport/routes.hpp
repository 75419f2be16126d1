#pragma once
// The method table of the desktop wire: one row for each method the runtime serves, or will serve
// once its subsystem is built, with the handler and the gates the method passes. The stdio loop,
// the dispatcher and the relayed entry read every gate from here, so a method's admission is
// stated once. A row without a handler is answered `feature_unavailable` after its gates, as is
// any name without a row: the methods the desktop app answers itself have none.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::transport {

// What a handler receives: its own handle on the services record and on the subsystems made beside
// it, the method and the params.
struct Context {
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;
  std::string method;
  json::Value params;
};

using Handler = async::Task<Result<json::Value>> (*)(Context context);

// What a request the schema check refused still settles inside the runtime. Its sender is only
// told the request was invalid; a task waiting for that answer is told here, at once.
using Refused = void (*)(services::RuntimeServices& services, const session::Subsystems& subsystems,
                         const json::Value& params);

// The client capability the stdio loop asks for before it admits a method.
enum class Recovery : std::uint8_t {
  none,
  run,       // `run_recovery_v1`: the client recovers the runs it controls
  terminal,  // `terminal_run_recovery_v1` too, asked before the init and every later gate
};

// The update-gate flags that hold a method back in the dispatcher.
enum class UpdateCheck : std::uint8_t {
  none,
  installing,      // refused while a desktop update installs
  desktop_update,  // that, and refused while the desktop app must be updated first
};

struct Gates {
  // Served only once `runtime.init` succeeded. Only the init itself needs none: the loop runs it.
  bool needs_init = true;
  Recovery recovery = Recovery::none;
  UpdateCheck update = UpdateCheck::none;
  // Its line may be up to 16 MiB long: its params carry large members (skills, a page image, a
  // host call's answer with a whole catalogue).
  bool large_params = false;
  // A host contract method: only the desktop app's main process sends it, and the request check
  // judges it by the host contract's schema.
  bool host_only = false;
  // The relayed entry may call it; that entry skips the request check, so it serves no other.
  bool relayed = false;
  // The remote host may ask the desktop app to carry it out as a host call.
  bool host_call = false;
};

struct Route {
  std::string_view method;
  // Null for a method the dispatcher does not serve: one whose subsystem is not built yet, and
  // `runtime.init`, which the stdio loop carries out.
  Handler handler;
  Gates gates;
  Refused refused = nullptr;
};

// The row of `method`, or null.
const Route* find_route(std::string_view method);

// The gates of `method`; a name without a row passes the defaults.
Gates gates_of(std::string_view method);

// Every row, sorted by method.
std::span<const Route> routes();

}  // namespace kovra::runtime::transport
