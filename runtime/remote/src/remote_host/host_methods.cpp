// The remote link's host methods.

#include "kovra/runtime/remote_host/host_methods.hpp"

namespace kovra::runtime::remote_host {
namespace {

// Gives the seven link methods one shared answer: each handler ignores its services and params and
// returns the task made here, which fails with "remote_unavailable".
async::Task<Result<json::Value>> unavailable() { co_return Error::coded("remote_unavailable"); }

}  // namespace

// A plain function, not a coroutine: its arguments end with the call, and the returned task refers
// to neither.
async::Task<Result<json::Value>> handle_link(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_stop(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_resolve(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_status(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_restore(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_disable(Services, json::Value) { return unavailable(); }
async::Task<Result<json::Value>> handle_detach(Services, json::Value) { return unavailable(); }

}  // namespace kovra::runtime::remote_host
