#pragma once
// The one writer of standard output: every line the runtime says to the desktop app (replies,
// events, host calls, start-up phases) goes through it, whole lines per write, under one lock.

#include <functional>
#include <span>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::rpc {

// The exit status of a process whose output is broken.
inline constexpr int kBrokenOutputStatus = 74;

// Writes `value` as compact JSON and "\n", the whole line under the lock: nothing else is written
// between its first byte and its last. The text is built before the lock is taken, so the lock is
// held only for the write, and a line that cannot be built (memory ran out) is logged and dropped
// with nothing of it written; a reply dropped so is answered INTERNAL_ERROR from its id alone. A
// line that cannot be written (the reader closed its end) ends the process with status 74: the app
// is gone and the runtime must not run on unseen.
void write_line(const json::Value& value);
// Writes each value as its own line, all of them under one hold of the lock, as `write_line` does
// for one.
void write_lines(std::span<const json::Value> values);

// Where `device.` events are copied to once the remote link has made its channel; empty before.
using DeviceEventSink = std::function<void(std::string_view kind, const json::Value& data)>;
void set_device_event_sink(DeviceEventSink sink);
// Copies the event's kind and data to the sink when the line is a `device.` event and a sink exists.
void forward_device_event(const json::Value& value);

// For tests: every line fails to build, as when memory runs out (false: they build again).
void fail_line_builds_for_tests(bool fail);
// For tests: writes go to `fd` instead of standard output, and a failed write calls `on_broken`
// instead of ending the process. Restores the defaults when given -1.
void redirect_output_for_tests(int fd, std::function<void()> on_broken = {});

}  // namespace kovra::runtime::rpc
