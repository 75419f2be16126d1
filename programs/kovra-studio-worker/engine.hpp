#pragma once
// The JavaScript engine behind one small interface: load a script, call a function and settle its
// promise, run pending jobs, interrupt, and turn a failure into its text. Everything else of the
// worker talks to this class only, so the engine can be changed in this one place (its headers
// stay inside engine*.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::studio_worker {

struct EngineLimits {
  std::uint32_t heap_bytes = 67108864;   // 64 MiB of garbage-collected heap
  std::size_t stack_bytes = 1048576;     // 1 MiB of native stack
  // Told when each of the engine's collections begins and ends (a minor one may run inside a
  // major one), so that what it allocates to free memory is not refused.
  void (*collection_began)() = nullptr;
  void (*collection_ended)() = nullptr;
};

// The engine's own text for a failed allocation, also for one of ours made on the engine's behalf.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";
// The failure text of a script the interrupt check stopped.
inline constexpr std::string_view kInterruptedText = "Error: interrupted";

// How a script or a call ended when it did not succeed. `stopped` says that the engine itself
// ended it (the deadline's interrupt or an out-of-memory), as against a failure of the script's
// own making that it could have caught; `out_of_memory` that an allocation failed.
struct EngineFailure {
  std::string text;
  bool stopped = false;
  bool out_of_memory = false;
};

// The engine's garbage-collected heap: bytes in use and its cap.
struct HeapUse {
  std::size_t used = 0;
  std::size_t cap = 0;
};

template <class T>
struct EngineOutcome {
  bool ok = false;
  T value{};
  EngineFailure failure;
};

// A native function of a host object. Its arguments arrive as the texts of the JavaScript
// strings the script passed; an argument that is not a string fails the call before it runs. The
// answer is a string for the script, or a failure thrown into it as an Error with that message.
using HostFunction = std::function<Result<std::string>(std::span<const std::string> args)>;

struct HostMember {
  std::string name;
  HostFunction function;
  // A function that takes no arguments ignores whatever the script passed, strings or not.
  bool takes_arguments = true;
};

class Engine {
 public:
  // Asked by the engine's interrupt check: true lets the script go on, false stops it.
  using KeepRunning = std::function<bool()>;

  // Creates the engine and its one global context; the failure text is the engine's own.
  static Result<std::unique_ptr<Engine>> create(const EngineLimits& limits, KeepRunning keep_running);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Defines the global `name` (configurable, so a strict script may delete it) as a plain object
  // holding the given native functions.
  Result<void> define_host_object(std::string_view name, std::vector<HostMember> members);

  // Evaluates `source` as a strict global script named "eval_script"; the completion value is
  // dropped.
  EngineOutcome<std::monostate> evaluate(std::string_view source);

  // Calls the global function `name` with string arguments, settles the promise it returns (or
  // takes the value it returns) by running pending jobs one at a time, and answers the fulfilled
  // value, which must be a string.
  EngineOutcome<std::string> call_settled(std::string_view name, std::span<const std::string> args);

  // The global `name` when it holds a string.
  std::optional<std::string> global_string(std::string_view name);

  // Makes the engine ask KeepRunning soon. Safe from any thread.
  void request_interrupt();

  // Runs a full garbage collection now (a test build does so at every host function's entry, so
  // an unrooted value breaks at once).
  void collect_garbage();

  // Whether the engine reported an out-of-memory since the last evaluation or call began, also
  // one the script caught.
  bool ran_out_of_memory() const;

  // Collects everything unreachable, its array buffers' blocks included, empties the engine's
  // caches and gives its unused heap back to the system; answers what the heap holds after.
  HeapUse collect_everything();

  struct State;

 private:
  explicit Engine(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kovra::studio_worker
