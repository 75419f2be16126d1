#pragma once
// A Studio core's call whose reply is the worker's last (kovra/studio_contract/worker_end.hpp): the
// caller takes the mark out of the outcome and waits for the core's connection to end before it
// answers, so that a call sent at once after the answer meets a core started anew (the page's) or
// a core that is gone (a run's), never the pipe of one that is closing.

#include <chrono>
#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_mcp/session.hpp"

namespace kovra::runtime::mcp {

// How long a worker that announced its end may take to end.
inline constexpr std::chrono::milliseconds kWorkerEndWait{10000};

// Whether a call's outcome (tools_mcp::call_tool's record) carries the mark in its result's
// `_meta`; the mark is taken out, and a `_meta` left empty with it.
bool take_worker_end(json::Value& outcome);

// The outcome passed on as it came, once the session has ended when it announced its end.
async::Task<void> await_announced_end(std::shared_ptr<tools_mcp::Session> session, bool announced);

}  // namespace kovra::runtime::mcp
