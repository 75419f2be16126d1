// The engine layer on SpiderMonkey: one context and one global for the process, entered once;
// promise jobs through our own queue; the interrupt check asks the worker's deadline.

#include "engine.hpp"

#include <deque>

#include "engine_headers.hpp"
#include "engine_job_queue.hpp"
#include "engine_text.hpp"

namespace kovra::studio_worker {

inline constexpr std::string_view kDeadLockText = "Error blocking on a promise resulted in a dead lock";

struct Engine::State {
  JSContext* cx = nullptr;
  std::unique_ptr<EngineJobQueue> jobs;
  std::unique_ptr<JS::PersistentRootedObject> global;
  JS::Realm* outer_realm = nullptr;
  KeepRunning keep_running;
  EngineLimits limits;
  bool interrupted = false;    // the interrupt check stopped the script
  bool out_of_memory = false;  // the engine ran out of memory (its own heap or the malloc budget)
  std::deque<HostMember> host_members;  // stable addresses: natives find theirs by index

  // Marks the start of one evaluation or call.
  void begin() {
    interrupted = false;
    out_of_memory = false;
  }
  EngineFailure take_failure();
  EngineFailure describe(JS::HandleValue thrown, bool throwing_out_of_memory);
  // A block of ours that the allocation budget refused while the engine was at work for us: the
  // engine's out-of-memory, so nothing of ours unwinds past this layer.
  EngineFailure allocation_failed() {
    JS_ClearPendingException(cx);
    out_of_memory = true;
    return {std::string(kOutOfMemoryText), true, true};
  }
};

namespace {

JSClass global_class = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

Engine::State& state_of(JSContext* cx) { return *static_cast<Engine::State*>(JS_GetContextPrivate(cx)); }

void on_out_of_memory(JSContext* cx, void*) { state_of(cx).out_of_memory = true; }

void collection_changed(JSContext* cx, bool began) {
  const EngineLimits& limits = state_of(cx).limits;
  auto hook = began ? limits.collection_began : limits.collection_ended;
  if (hook != nullptr) hook();
}

void on_slice(JSContext* cx, JS::GCProgress progress, const JS::GCDescription&) {
  if (progress == JS::GC_SLICE_BEGIN || progress == JS::GC_SLICE_END) {
    collection_changed(cx, progress == JS::GC_SLICE_BEGIN);
  }
}

void on_nursery(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  collection_changed(cx, progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START);
}

bool on_interrupt(JSContext* cx) {
  auto& state = state_of(cx);
  if (state.keep_running()) return true;
  state.interrupted = true;
  return false;
}

// The native behind every host function: its index in host_members is its reserved slot 0.
bool host_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto& state = state_of(cx);
#ifdef KOVRA_WORKER_GC_AT_HOST_ENTRY
  JS_GC(cx);
#endif
  try {
    auto index = js::GetFunctionNativeReserved(&args.callee(), 0).toInt32();
    const HostMember& member = state.host_members[static_cast<std::size_t>(index)];
    const unsigned given = member.takes_arguments ? args.length() : 0;
    std::vector<std::string> texts;
    texts.reserve(given);
    for (unsigned i = 0; i < given; ++i) {
      if (!args[i].isString()) {
        JS_ReportErrorUTF8(cx, "%s", "Error converting from js value into type 'String'");
        return false;
      }
      JS::RootedString str(cx, args[i].toString());
      auto text = utf8_of(cx, str);
      if (!text) return false;
      texts.push_back(std::move(*text));
    }
    auto answer = member.function(texts);
    if (!answer) return throw_error(cx, answer.error().message);
    JSString* out = string_of(cx, *answer);
    if (out == nullptr) return false;
    args.rval().setString(out);
    return true;
  } catch (const std::bad_alloc&) {
    JS_ReportOutOfMemory(cx);
    return false;
  } catch (const std::exception& e) {
    JS_ReportErrorUTF8(cx, "%s", e.what());
    return false;
  }
}

}  // namespace

EngineFailure Engine::State::take_failure() {
  if (!JS_IsExceptionPending(cx)) {
    // Nothing was thrown: the interrupt check stopped the script, or the engine gave up on its own.
    return {std::string(kInterruptedText), true, false};
  }
  bool throwing_out_of_memory = JS_IsThrowingOutOfMemory(cx);
  JS::RootedValue thrown(cx);
  if (!JS_GetPendingException(cx, &thrown)) thrown.setUndefined();
  JS_ClearPendingException(cx);
  return describe(thrown, throwing_out_of_memory);
}

EngineFailure Engine::State::describe(JS::HandleValue thrown, bool throwing_out_of_memory) {
  // The engine's out-of-memory value is a plain string; it is the engine's only when the engine
  // ran out of memory during this call.
  bool out_of_memory = false;
  if (thrown.isString() && (throwing_out_of_memory || this->out_of_memory)) {
    JS::RootedString str(cx, thrown.toString());
    out_of_memory = utf8_of(cx, str) == std::optional<std::string>(std::string(kOutOfMemoryText));
  }
  return {error_text(cx, thrown, out_of_memory), out_of_memory, out_of_memory};
}

Result<std::unique_ptr<Engine>> Engine::create(const EngineLimits& limits, KeepRunning keep_running) {
  auto fail = [](std::string_view text) { return Error::coded("studio_worker_engine", text); };
  if (!JS_Init()) return fail("The JavaScript engine could not be initialised.");
  JSContext* cx = JS_NewContext(limits.heap_bytes);
  if (cx == nullptr) return fail("The JavaScript engine could not create its context.");
  auto state = std::make_unique<State>();
  state->cx = cx;
  state->keep_running = std::move(keep_running);
  state->limits = limits;
  JS_SetContextPrivate(cx, state.get());
  JS_SetNativeStackQuota(cx, limits.stack_bytes);
  // WebAssembly memories are mapped beside both the engine's heap and the allocation budget, so a
  // core could take memory without bound through them; cores have no use for WebAssembly. Off
  // before the global exists, so the global never gets a `WebAssembly` object.
  JS::ContextOptionsRef(cx).setWasm(false).setWasmForTrustedPrinciples(false).setWasmBaseline(false).setWasmIon(false);
  JS::SetOutOfMemoryCallback(cx, on_out_of_memory, nullptr);
  JS::SetGCSliceCallback(cx, on_slice);
  JS::SetGCNurseryCollectionCallback(cx, on_nursery);
  std::unique_ptr<Engine> engine(new Engine(std::move(state)));
  auto& s = *engine->state_;
  if (!JS::InitSelfHostedCode(cx)) return fail("The JavaScript engine could not load its built-ins.");
  s.jobs = std::make_unique<EngineJobQueue>(cx);
  JS::SetJobQueue(cx, s.jobs.get());
  if (!JS_AddInterruptCallback(cx, on_interrupt)) return fail("The JavaScript engine refused the interrupt check.");
  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, options));
  if (global == nullptr) return fail("The JavaScript engine could not create its global object.");
  s.global = std::make_unique<JS::PersistentRootedObject>(cx, global);
  s.outer_realm = JS::EnterRealm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return fail("The JavaScript engine could not create its built-ins.");
  return engine;
}

Engine::Engine(std::unique_ptr<State> state) : state_(std::move(state)) {}

Engine::~Engine() {
  JSContext* cx = state_->cx;
  if (state_->jobs) state_->jobs->clear();
  if (state_->global) JS::LeaveRealm(cx, state_->outer_realm);
  state_->global.reset();
  JS::SetJobQueue(cx, nullptr);
  state_->jobs.reset();
  JS_DestroyContext(cx);
  JS_ShutDown();
}

Result<void> Engine::define_host_object(std::string_view name, std::vector<HostMember> members) {
  JSContext* cx = state_->cx;
  auto fail = [&]() {
    JS_ClearPendingException(cx);
    return Error::coded("studio_worker_engine", "The JavaScript engine could not create the host object.");
  };
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (host == nullptr) return fail();
  for (auto& member : members) {
    auto index = static_cast<std::int32_t>(state_->host_members.size());
    const HostMember& held = state_->host_members.emplace_back(std::move(member));
    JSFunction* fn = js::DefineFunctionWithReserved(cx, host, held.name.c_str(), host_native, 4, JSPROP_ENUMERATE);
    if (fn == nullptr) return fail();
    js::SetFunctionNativeReserved(JS_GetFunctionObject(fn), 0, JS::Int32Value(index));
  }
  // Configurable, so that the prelude's strict `delete` may take it away again.
  std::string key(name);
  if (!JS_DefineProperty(cx, *state_->global, key.c_str(), host, JSPROP_ENUMERATE)) return fail();
  return {};
}

namespace {

EngineOutcome<std::monostate> evaluate_script(Engine::State& state, std::string_view source) {
  JSContext* cx = state.cx;
  EngineOutcome<std::monostate> out;
  JS::CompileOptions options(cx);
  options.setFileAndLine("eval_script", 1).setForceStrictMode();
  JS::SourceText<mozilla::Utf8Unit> text;
  JS::RootedValue ignored(cx);
  if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Evaluate(cx, options, text, &ignored)) {
    out.failure = state.take_failure();
    return out;
  }
  out.ok = true;
  return out;
}

EngineOutcome<std::string> settle_call(Engine::State& s, std::string_view name, std::span<const std::string> args) {
  JSContext* cx = s.cx;
  EngineOutcome<std::string> out;
  auto not_converted = [&](std::string_view from, std::string_view into) {
    out.failure = {"Error converting from js '" + std::string(from) + "' into type '" + std::string(into) + "'"};
    return out;
  };
  JS::RootedValue fn(cx);
  std::string key(name);
  if (!JS_GetProperty(cx, *s.global, key.c_str(), &fn)) {
    out.failure = s.take_failure();
    return out;
  }
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return not_converted(type_name(fn), "Function");
  JS::RootedValueVector argv(cx);
  for (const auto& arg : args) {
    JSString* str = string_of(cx, arg);
    if (str == nullptr || !argv.append(JS::StringValue(str))) {
      out.failure = s.take_failure();
      return out;
    }
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, *s.global, fn, argv, &result)) {
    out.failure = s.take_failure();
    return out;
  }
  if (result.isObject() && JS::IsPromiseObject(JS::RootedObject(cx, &result.toObject()))) {
    JS::RootedObject promise(cx, &result.toObject());
    while (JS::GetPromiseState(promise) == JS::PromiseState::Pending) {
      if (s.jobs->empty()) {
        out.failure = {std::string(kDeadLockText)};
        return out;
      }
      if (!s.jobs->run_one(cx)) {
        out.failure = s.take_failure();
        return out;
      }
    }
    result.set(JS::GetPromiseResult(promise));
    if (JS::GetPromiseState(promise) == JS::PromiseState::Rejected) {
      out.failure = s.describe(result, false);
      return out;
    }
  }
  if (!result.isString()) return not_converted(type_name(result), "String");
  JS::RootedString str(cx, result.toString());
  auto text = utf8_of(cx, str);
  if (!text) {
    out.failure = s.take_failure();
    return out;
  }
  out.ok = true;
  out.value = std::move(*text);
  return out;
}

}  // namespace

EngineOutcome<std::monostate> Engine::evaluate(std::string_view source) {
  state_->begin();
  try {
    return evaluate_script(*state_, source);
  } catch (const std::bad_alloc&) {
    EngineOutcome<std::monostate> out;
    out.failure = state_->allocation_failed();
    return out;
  }
}

EngineOutcome<std::string> Engine::call_settled(std::string_view name, std::span<const std::string> args) {
  state_->begin();
  try {
    return settle_call(*state_, name, args);
  } catch (const std::bad_alloc&) {
    EngineOutcome<std::string> out;
    out.failure = state_->allocation_failed();
    return out;
  }
}

std::optional<std::string> Engine::global_string(std::string_view name) {
  JSContext* cx = state_->cx;
  JS::RootedValue value(cx);
  std::string key(name);
  if (!JS_GetProperty(cx, *state_->global, key.c_str(), &value)) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  if (!value.isString()) return std::nullopt;
  JS::RootedString str(cx, value.toString());
  auto text = utf8_of(cx, str);
  if (!text) JS_ClearPendingException(cx);
  return text;
}

void Engine::request_interrupt() { JS_RequestInterruptCallback(state_->cx); }

void Engine::collect_garbage() { JS_GC(state_->cx); }

bool Engine::ran_out_of_memory() const { return state_->out_of_memory; }

HeapUse Engine::collect_everything() {
  JSContext* cx = state_->cx;
  // A shrinking collection waits for its sweeping to end before it compacts, so the blocks of the
  // array buffers it collected are free when it returns.
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
  return {JS_GetGCParameter(cx, JSGC_BYTES), JS_GetGCParameter(cx, JSGC_MAX_BYTES)};
}

}  // namespace kovra::studio_worker
